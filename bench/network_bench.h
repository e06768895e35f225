// The network rows of kestrel_bench: a word read through the real ser2net
// (chardelay false), raw and RFC 2217, beside pyserial's socket:// doing the
// same exchange; the cost of the per-frame purge and of a delayed ACK, each
// with bare sockets.
#pragma once

#include <cmath>
#include <functional>
#include <string>

namespace bench {

struct NetworkCosts {
    std::string skipped;                                    // why nothing was measured, or ""
    double raw = NAN, rfc2217 = NAN, pyserial_socket = NAN; // seconds per word read
    double bare_frame = NAN, bare_purge_and_frame = NAN;    // over RFC 2217
    double bare_quickack = NAN, bare_delayed_ack = NAN;     // raw
};

// read_word(port) makes one rd_h4150_block (true: the right data); pyserial(url,
// count) gives pyserial's seconds per exchange.
NetworkCosts measure_network(const std::function<bool(int)>& read_word,
                             const std::function<double(const std::string&, int)>& pyserial);

} // namespace bench
