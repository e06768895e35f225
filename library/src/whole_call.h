// A call of several exchanges (write_byte, the H4150 buffer calls) held
// together from its first exchange to its last, so that on a shared kestreld
// line no other client's frame comes between them (port_call_begin).
#ifndef KESTREL_WHOLE_CALL_H
#define KESTREL_WHOLE_CALL_H

#include "transport.h"

#include <errno.h>
#include <stdint.h>

namespace kestrel {

class WholeCall {
  public:
    explicit WholeCall(int32_t port) : port_(port) {
        const int saved = errno;
        began_ = port_call_begin(port) == 0;
        if (began_) errno = saved;
    }
    // The call's result and errno stand, whatever the end gives.
    ~WholeCall() {
        if (!began_) return;
        const int saved = errno;
        port_call_end(port_);
        errno = saved;
    }
    WholeCall(const WholeCall&) = delete;
    WholeCall& operator=(const WholeCall&) = delete;

    // false: the line could not be had (errno says why); nothing was sent.
    bool began() const { return began_; }

  private:
    int32_t port_;
    bool began_ = false;
};

} // namespace kestrel

#endif
