// The virtual reader's fault-script parser on any text: it either refuses with
// std::invalid_argument or gives faults whose fields hold what they may, and
// applying them to a reply never reads or writes out of bounds.
#include "fault_script.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<sim::Fault> faults;
    try {
        faults = sim::parse_faults(text);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    for (const sim::Fault& f : faults) {
        check(f.status.empty() || f.status.size() == 2, "status is two characters");
        check(f.cut >= -1 && f.delay_ms >= 0 && f.gap_ms >= 0 && f.stall_ms >= 0,
              "numbers are not negative");
        check(f.corrupt >= -1 && f.corrupt_mask >= 1 && f.corrupt_mask <= 0xFF,
              "corrupt takes a position and a non-zero byte mask");
        for (int g : f.gaps_ms)
            check(g >= 0, "gaps are not negative");
        for (const char* reply : {"~00000805FA45C5F5\r", "~00000020\r", "", "~"}) {
            const std::string r = sim::apply_fault(f, reply);
            if (f.cut >= 0) check(r.size() <= static_cast<size_t>(f.cut), "cut bounds the reply");
        }
        for (size_t i = 0; i < 40; ++i)
            check(sim::gap_before(f, i) >= 0, "a gap is not negative");
    }
    return 0;
}
