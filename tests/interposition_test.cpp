// A program that defines functions with the library's generic names must not
// change what the library itself does: its frames stay upper-case and its
// operations run their own transactions. Linked against the shared library.
#include "kestrel.h"
#include "pty_peer.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The program's own functions: lower-case hex, and two that touch no port.
extern "C" uint16_t KESTREL_CALL HexToAsc(const uint8_t* src, char* dst, uint32_t count) {
    const char* digits = "0123456789abcdef";
    for (uint32_t i = 0; i < (count & 0xFFFFu); ++i) {
        dst[2 * i] = digits[src[i] >> 4];
        dst[2 * i + 1] = digits[src[i] & 15];
    }
    return 0;
}

extern "C" uint16_t KESTREL_CALL PowerOff(int32_t) {
    return 0x7777;
}

extern "C" uint16_t KESTREL_CALL rd_h4150_block(int32_t, uint32_t, uint8_t data[4]) {
    data[0] = data[1] = data[2] = data[3] = 0x55;
    return 0;
}

namespace {

// Answers each frame: a word read with 11 22 33 44, an EEPROM read (the
// library's probe) with zeros, anything else with "00".
class Responder {
  public:
    explicit Responder(const PtyPeer& peer)
        : peer_(peer), thread_([this] {
              std::string pending;
              while (!stop_) {
                  pending += peer_.take(1, std::chrono::milliseconds(20));
                  for (size_t cr; (cr = pending.find('\r')) != std::string::npos;) {
                      const std::string f = pending.substr(0, cr + 1);
                      pending.erase(0, cr + 1);
                      {
                          std::lock_guard lock(mutex_);
                          frames_.push_back(f);
                      }
                      const std::string code = f.substr(3, 2);
                      peer_.send(code == "22"   ? "~00000811223344BC\r"
                                 : code == "31" ? eeprom_reply(f)
                                                : "~00000020\r");
                  }
              }
          }) {}
    ~Responder() {
        stop_ = true;
        thread_.join();
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    std::vector<std::string> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

  private:
    const PtyPeer& peer_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> frames_;
    std::thread thread_;
};

} // namespace

TEST(ProgramsOwnFunctions, DoNotReplaceTheLibrarysInternalCalls) {
    char own[2];
    const uint8_t ab = 0xAB;
    HexToAsc(&ab, own, 1);
    ASSERT_EQ(std::string(own, 2), "ab"); // the program's calls do reach its own

    PtyPeer peer;
    ComName com(1, peer.path());
    const int32_t port = PortOpen(0, 9600);
    ASSERT_GE(port, 0);
    {
        Responder reader(peer);
        const uint8_t data[4] = {0xAB, 0xCD, 0xEF, 0x01};
        EXPECT_EQ(write_h4150_block(port, 10, data), 0);
        EXPECT_EQ(get_status(port), 0);              // runs the library's PowerOff
        EXPECT_EQ(write_byte(port, 10, 0, 0x77), 0); // reads with the library's rd_h4150_block
        EXPECT_EQ(reader.frames(), (std::vector<std::string>{
                                       "~00310600000751\r", // the fresh handle's probe
                                       "~00210A0AABCDEF019B\r",
                                       "~00260028\r",
                                       "~0022020A97\r",
                                       "~00210A0A7722334445\r",
                                   }));
    }
    EXPECT_EQ(PortClose(port), 0);
}
