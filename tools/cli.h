// Building blocks of kestrelctl: input checks, hex, JSON, progress.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrelctl {

// Bad input: reported as one line, exit status 2, before any port is opened.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Text from the command line as a message may show it: printable ASCII as
// it is, every other byte as \xHH, so that a message stays one clean line.
std::string printable(std::string_view text);

// A decimal number, or hex with a 0x prefix, that `accept` takes; `accepted`
// says which values those are ("from 3 to 31").
unsigned number(std::string_view text, std::string_view name, unsigned lo, unsigned hi);
unsigned number(std::string_view text, std::string_view name,
                const std::function<bool(unsigned)>& accept, std::string_view accepted);

// Hex text of exactly `bytes` bytes (0: any whole number of bytes, up to
// `max_bytes`). A wrong length is called that, apart from text that is not
// hex; a secret's text is never repeated in the message.
std::vector<uint8_t> hex_bytes(std::string_view text, std::string_view name, size_t bytes,
                               bool secret = false, size_t max_bytes = 256);

// Bytes from --input that must be exactly `bytes` long.
std::vector<uint8_t> exact_input(const std::vector<uint8_t>& data, size_t bytes);

// One byte as one or two hex digits.
uint8_t hex_byte(std::string_view text, std::string_view name);

// Upper-case hex, no separators ("05FA45C5").
std::string hex(std::span<const uint8_t> bytes);

// The layout of `hexdump -C -v`: lines of up to 16 bytes, each led by the
// address of its first byte in eight hex digits, the printable characters
// after; a last line holds the address just past the data. So the dump of a
// whole area reads exactly like `hexdump -C -v` of the raw bytes (-o FILE).
std::string hexdump(std::span<const uint8_t> bytes, unsigned first_address);

// UTC wall clock with microseconds: 2026-12-22T08:54:29.123456Z.
std::string utc_timestamp();

// A JSON object whose fields keep the order they were added in.
class Json {
  public:
    void put(std::string_view key, std::string_view text);
    void put(std::string_view key, const char* text) { put(key, std::string_view(text)); }
    void put(std::string_view key, long long value);
    void put(std::string_view key, const std::vector<std::string>& texts);
    void put_flag(std::string_view key, bool value);
    void append(const Json& more);
    std::string str() const;

  private:
    std::vector<std::pair<std::string, std::string>> fields_; // key, JSON value
};

// "\r<label> (k/n)" on stderr while a run of transactions goes on, only when
// stderr is a terminal; the line is wiped when done.
class Progress {
  public:
    explicit Progress(unsigned total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void step(unsigned done, const std::string& label);

  private:
    unsigned total_;
    bool shown_ = false;
    bool enabled_;
};

} // namespace kestrelctl
