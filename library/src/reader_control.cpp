// Commands to the reader itself: RF field and beeper. No argument tests.
#include "frame.h"
#include "kestrel.h"
#include "transaction.h"

using namespace kestrel;

extern "C" uint16_t KESTREL_CALL PowerOn(int32_t port) {
    return send_only(port, cmd_power_on, nullptr, 0);
}

extern "C" uint16_t KESTREL_CALL PowerOff(int32_t port) {
    return send_only(port, cmd_power_off, nullptr, 0);
}

// Runs PowerOff, field off included: the reader has no status command of its own.
extern "C" uint16_t KESTREL_CALL get_status(int32_t port) {
    return PowerOff(port);
}

extern "C" uint16_t KESTREL_CALL dv_beep(int32_t port, uint32_t beep) {
    const uint8_t byte = static_cast<uint8_t>(beep);
    return send_only(port, cmd_beep, &byte, 1);
}
