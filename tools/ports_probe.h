// kestrelctl ports --probe: which listed device has a reader on it.
#pragma once

#include "ports.h"

#include <vector>

namespace kestrelctl {

// Fills each device's probe. A device opens as COM `com` does (through
// $KESTREL_COMn, restored afterwards) at `baud`, and is asked for one byte of
// EEPROM block 0: a read changes nothing on the reader (get_status would
// switch the field off, a beep is heard). Busy devices, devices that will not
// open and the console are reported, not probed.
void probe_ports(std::vector<SerialDevice>& devices, unsigned com, unsigned baud);

} // namespace kestrelctl
