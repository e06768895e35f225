// kestrel-sim as a child process for the program's tests: its pty path (the
// first line of its output), its standard input, its standard error, and
// its end, each waited for with a deadline.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace simtest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

enum class Input { pipe, dev_null, closed };

#ifndef KESTREL_EMULATOR
#define KESTREL_EMULATOR ""
#endif

// A cross build's programs run only through the emulator: its command comes
// first ("qemu-aarch64|-L|SYSROOT|..."), found on PATH by posix_spawnp.
inline std::vector<std::string> program_command() {
    std::vector<std::string> all;
    for (std::string_view rest = KESTREL_EMULATOR; !rest.empty();) {
        const size_t bar = std::min(rest.find('|'), rest.size());
        all.emplace_back(rest.substr(0, bar));
        rest.remove_prefix(std::min(bar + 1, rest.size()));
    }
    all.emplace_back(KESTREL_SIM_PROGRAM);
    return all;
}

// Milliseconds left until `until`, for poll (0 once it has passed).
inline int ms_left(std::chrono::steady_clock::time_point until) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

class Sim {
  public:
    explicit Sim(std::vector<std::string> args, Input input = Input::pipe) {
        static int serial = 0;
        err_path_ = fs::temp_directory_path() / ("kestrel-sim-test-" + std::to_string(getpid()) +
                                                 "-" + std::to_string(++serial));
        int out[2], in[2] = {-1, -1};
        if (pipe2(out, O_CLOEXEC) != 0) return;
        if (input == Input::pipe && pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (input == Input::pipe)
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        else if (input == Input::dev_null)
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        else
            posix_spawn_file_actions_addclose(&fa, 0);
        const std::vector<std::string> command = program_command();
        args.insert(args.begin(), command.begin(), command.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (in[0] >= 0) close(in[0]);
        stdin_ = in[1];
        out_ = out[0];
        path_ = read_line(10s);
    }
    ~Sim() {
        stop();
        if (out_ >= 0) close(out_);
        if (stdin_ >= 0) close(stdin_);
        fs::remove(err_path_);
    }
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    const std::string& path() const { return path_; }
    pid_t pid() const { return pid_; }
    std::string out() { return read_line(2s); }

    void say(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()))
            << std::strerror(errno);
    }

    // Still running: its output is open and it has not been reaped.
    bool running() {
        if (pid_ <= 0 || status_) return false;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, 0) == 1 && !fill()) return false;
        return waitpid(pid_, nullptr, WNOHANG) == 0;
    }

    // Exit status after SIGTERM (or after exiting by itself).
    int stop() {
        if (pid_ > 0 && !status_) kill(pid_, SIGTERM);
        return wait();
    }
    // Exit status of a program that ends by itself; one that is still running
    // after `limit` is killed (a hang, not an exit: 128 + SIGKILL).
    int wait(std::chrono::milliseconds limit = 20s) {
        if (pid_ <= 0 || status_) return status_.value_or(-1);
        // Its output closes when it ends: wait for that, then reap it.
        const auto until = std::chrono::steady_clock::now() + limit;
        bool open = true;
        while (open) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, ms_left(until)) == 0) break;
            open = fill();
        }
        if (open) kill(pid_, SIGKILL);
        int st = 0;
        rusage use{};
        while (wait4(pid_, &st, 0, &use) < 0 && errno == EINTR) {
        }
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        max_rss_kib_ = use.ru_maxrss;
        return *status_;
    }
    long max_rss_kib() const { return max_rss_kib_; } // once it has ended
    std::string err() const {
        std::ifstream in(err_path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    // Takes what its output holds; false at its end.
    bool fill() {
        char buf[512];
        ssize_t n;
        while ((n = read(out_, buf, sizeof buf)) < 0 && errno == EINTR) {
        }
        if (n <= 0) return false;
        output_.append(buf, static_cast<size_t>(n));
        return true;
    }

    std::string read_line(std::chrono::milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        size_t nl;
        while ((nl = output_.find('\n')) == std::string::npos) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, ms_left(until)) <= 0 || !fill()) break;
        }
        if (nl == std::string::npos) return std::exchange(output_, {});
        std::string line = output_.substr(0, nl);
        output_.erase(0, nl + 1);
        return line;
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
    long max_rss_kib_ = 0;
    int out_ = -1, stdin_ = -1;
    std::string output_;
    fs::path err_path_;
    std::string path_;
};

// A fresh directory of our own.
class TempDir {
  public:
    TempDir() {
        std::string t = (fs::temp_directory_path() / "kestrel-sim-test-XXXXXX").string();
        if (mkdtemp(t.data()) != nullptr) path_ = t;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    fs::path operator/(const char* name) const { return path_ / name; }

  private:
    fs::path path_;
};

} // namespace simtest
