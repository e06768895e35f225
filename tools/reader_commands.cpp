// The reader itself: its RF field, its status, its beeper.
#include "families.h"
#include "jobs.h"

namespace kestrelctl {

// Each action checks its arguments at once and returns the library call as a Job to run later
// against a port, so a bad argument ends the command before a port is opened.
std::vector<Command> reader_commands() {
    return {
        {"rf", "on", "", "switch the reader's RF field on", "Uses PowerOn.\n", 0,
         [](Args a, const Context&) -> Job {
             arity(a, 0, 0, "");
             return plain("PowerOn", PowerOn);
         }},
        {"rf", "off", "", "switch the reader's RF field off", "Uses PowerOff.\n", 0,
         [](Args a, const Context&) -> Job {
             arity(a, 0, 0, "");
             return plain("PowerOff", PowerOff);
         }},
        {"status", "", "", "check that the reader answers (switches the RF field off)",
         "Uses get_status, which sends the same command as PowerOff: the RF field is off\n"
         "afterwards. Prints OK when the reader answered with status 00.\n",
         0,
         [](Args a, const Context&) -> Job {
             arity(a, 0, 0, "");
             // The third argument is what a success prints; rf on and rf off pass none and stay
             // silent.
             return plain("get_status", get_status, "OK\n");
         }},
        {"beep", "", "BYTE", "make the reader beep",
         "BYTE is one or two hex digits and is sent unchanged (dv_beep); what it means\n"
         "is the reader's business.\n",
         0,
         [](Args a, const Context&) -> Job {
             arity(a, 1, 1, "BYTE");
             // Parsed here rather than inside the job, so "123" is refused with no port open. The
             // job captures the byte by value, because this local is gone when it runs.
             const uint8_t byte = hex_byte(a[0], "BYTE");
             return PortJob(
                 [=](int32_t port, Report& r) { r.call("dv_beep", dv_beep(port, byte)); });
         }},
    };
}

} // namespace kestrelctl
