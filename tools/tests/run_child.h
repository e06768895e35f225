// Runs the built kestrelctl as a child process and collects what it did.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kctl_test {

struct Outcome {
    int status = -1; // exit status, or 1000 + signal
    std::string out, err;
};

struct Spawn {
    std::vector<std::string> args;
    int err_fd = -1;             // stderr goes here when given (a terminal, say)
    const char* input = nullptr; // stdin bytes; else stdin is /dev/null
    size_t input_size = 0;
    uid_t uid = 0;            // run as this uid and gid when not 0
    int out_fd = -1;          // stdout goes here when given (a pipe, say)
    bool stdout_full = false; // every write to stdout fails (EFBIG), as on a full disk
};

Outcome kestrelctl(const Spawn& run);
inline Outcome kestrelctl(const std::vector<std::string>& args) {
    return kestrelctl(Spawn{args});
}

// A kestrelctl left running (watch) until it is signalled.
class Running {
  public:
    explicit Running(const std::vector<std::string>& args) : Running(Spawn{args}) {}
    explicit Running(const Spawn& run);
    pid_t pid() const { return pid_; }
    // Until it ends by itself; after `limit`, it is killed (status 1009).
    Outcome wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    Outcome stop(int signal); // sends it, waits, collects

  private:
    pid_t pid_ = -1;
    std::string out_path_, err_path_;
};

std::string slurp(const std::string& path);
std::string joined(const std::vector<std::string>& args);
std::vector<std::string> lines_of(const std::string& text);

} // namespace kctl_test
