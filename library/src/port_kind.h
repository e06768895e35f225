// The kinds of line a Port handle can drive: the handle table keeps one per
// handle, port_url.cpp tells them from a port's name, and transport.cpp is
// the one place that switches on them.
#ifndef KESTREL_PORT_KIND_H
#define KESTREL_PORT_KIND_H

#include <stdint.h>

namespace kestrel {

enum class PortKind : uint8_t { serial, tcp, rfc2217, kestreld };

} // namespace kestrel

#endif
