#include "password_mask.h"

namespace sim {

std::string hide_passwords(std::string frame, bool binary) {
    size_t from = 0, to = frame.size();
    if (binary) {
        // 82: login; 81: write, block 2 holding the password.
        if (frame.size() < 4 || frame[0] != 0x02) return frame;
        const auto cmd = static_cast<unsigned char>(frame[2]);
        if (cmd == 0x82)
            from = 3;
        else if (cmd == 0x81 && frame[3] == 0x02)
            from = 4;
        else
            return frame;
        const auto len = static_cast<unsigned char>(frame[1]);
        if (frame.size() == size_t{len} + 2) --to; // the ETX of a whole frame
    } else {
        // 20: present the H4150 password; 24: change it; 33: EM4469 login;
        // 34: EM4469 write, block 2 holding the password.
        if (frame.size() < 7 || frame[0] != '~') return frame;
        const std::string code = frame.substr(3, 2);
        if (code == "20" || code == "24" || code == "33")
            from = 7;
        else if (code == "34" && frame.compare(7, 2, "02") == 0)
            from = 9;
        else
            return frame;
        if (frame.back() == '\r') --to;
    }
    for (size_t i = from; i < to; ++i)
        frame[i] = '*';
    return frame;
}

} // namespace sim
