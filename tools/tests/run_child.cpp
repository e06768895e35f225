/*
 * Starts kestrelctl in a child process with a chosen stdin, stdout, stderr and uid, and turns its
 * end into an Outcome. The blocking call and Running share one start(), which sends output to
 * temporary files unless the caller gave descriptors of its own. Those files are read back after
 * the child has been waited for, and are unlinked later. Output sent to a caller's descriptor is
 * therefore absent from the Outcome, whose text stays empty.
 */
#include "run_child.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kctl_test {
namespace {

// A trace that the caller's environment asks for would add lines to stderr.
[[maybe_unused]] const int no_trace = unsetenv("KESTREL_TRACE");

// mkstemp creates the file, which is why start() can open it without O_CREAT. Only the name is
// kept; the caller unlinks it.
std::string temp_file(const char* stem) {
    std::string path = std::string("/tmp/") + stem + "-XXXXXX";
    const int fd = mkstemp(path.data());
    close(fd);
    return path;
}

#ifndef KESTREL_EMULATOR
#define KESTREL_EMULATOR ""
#endif

// The command that runs kestrelctl: a cross build's programs run only through
// the emulator ("qemu-aarch64|-L|SYSROOT|..."), found on PATH before the fork.
std::vector<std::string> command() {
    std::vector<std::string> all;
    for (std::string_view rest = KESTREL_EMULATOR; !rest.empty();) {
        // Without a further bar, find gives npos and min turns that into the rest's length, so the
        // last field is taken whole: "a|b" gives "a", then "b".
        const size_t bar = std::min(rest.find('|'), rest.size());
        all.emplace_back(rest.substr(0, bar));
        rest.remove_prefix(std::min(bar + 1, rest.size()));
    }
    // execv does not search PATH, so a bare name is looked up here; a name with a slash is used as
    // it stands.
    if (!all.empty() && all[0].find('/') == std::string::npos) {
        const char* path = std::getenv("PATH");
        std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
        while (!dirs.empty()) {
            const size_t colon = std::min(dirs.find(':'), dirs.size());
            const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + all[0];
            if (access(candidate.c_str(), X_OK) == 0) {
                all[0] = candidate;
                break;
            }
            dirs.remove_prefix(std::min(colon + 1, dirs.size()));
        }
    }
    all.emplace_back(KESTRELCTL);
    return all;
}

int decode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// fork + exec, so that the child can also drop to another uid. Between the
// two only async-signal-safe calls are made (the test process has threads).
pid_t start(const Spawn& run, const std::string& out, const std::string& err, int in_fd) {
    std::vector<std::string> all = command();
    all.insert(all.end(), run.args.begin(), run.args.end());
    // The pointers lead into the strings of `all`, so nothing may be added to it from here on. The
    // array is built before the fork because it allocates memory.
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int out_fd =
        run.out_fd >= 0 ? run.out_fd : open(out.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const int err_fd =
        run.err_fd >= 0 ? run.err_fd : open(err.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_fd, STDIN_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        // The signal mask survives fork and exec; a signal blocked in the calling thread would
        // otherwise stay blocked in kestrelctl.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (run.stdout_full) {
            // A file that may not grow: each write fails with EFBIG. Only
            // stdout is a file the child writes.
            const rlimit none_more{0, 0};
            // An ignored signal stays ignored across exec, so the write returns EFBIG instead of
            // SIGXFSZ ending the child.
            signal(SIGXFSZ, SIG_IGN);
            if (setrlimit(RLIMIT_FSIZE, &none_more) != 0) _exit(126);
        }
        if (run.uid != 0) {
            const gid_t gid = run.uid;
            // The uid goes last: once root is given up, the groups and gid could no longer be set.
            if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(run.uid) != 0) _exit(126);
        }
        execv(argv[0], argv.data());
        // _exit, not exit: the handlers and unflushed stdio buffers copied from the test process
        // must not run or be written twice.
        _exit(127);
    }
    if (run.out_fd < 0) close(out_fd);
    if (run.err_fd < 0) close(err_fd);
    return pid;
}

} // namespace

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

Outcome kestrelctl(const Spawn& run) {
    const std::string out = temp_file("kestrelctl-out"), err = temp_file("kestrelctl-err");
    const std::string in = temp_file("kestrelctl-in");
    if (run.input != nullptr) {
        // The stream closes at the end of this block, so the bytes are in the file before it is
        // opened for the child.
        std::ofstream f(in, std::ios::binary);
        f.write(run.input, static_cast<std::streamsize>(run.input_size));
    }
    const int in_fd = open(run.input != nullptr ? in.c_str() : "/dev/null", O_RDONLY | O_CLOEXEC);
    Outcome r;
    const pid_t pid = start(run, out, err, in_fd);
    close(in_fd);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) r.status = decode(status);
    r.out = slurp(out);
    r.err = slurp(err);
    for (const auto& p : {out, err, in})
        unlink(p.c_str());
    return r;
}

Running::Running(const Spawn& run)
    : out_path_(temp_file("kestrelctl-out")), err_path_(temp_file("kestrelctl-err")) {
    const int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = start(run, out_path_, err_path_, in_fd);
    close(in_fd);
}

Outcome Running::wait(std::chrono::milliseconds limit) {
    Outcome r;
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        // The loop goes on after the kill until waitpid has collected the child, which gives
        // decode() the SIGKILL to report.
        if (std::chrono::steady_clock::now() > end) kill(pid_, SIGKILL);
        usleep(10000);
    }
    r.status = decode(status);
    // Once collected, the pid may be given to another process; -1 keeps the destructor from
    // killing that one.
    pid_ = -1;
    r.out = slurp(out_path_);
    r.err = slurp(err_path_);
    return r;
}

// Ends a child that is still running, as when a failed ASSERT leaves the test early, and removes
// the files, which wait() and stop() leave in place.
Running::~Running() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
}

// Waits without a limit, so the signal must be one that ends the child.
Outcome Running::stop(int signal) {
    kill(pid_, signal);
    int status = 0;
    Outcome r;
    if (waitpid(pid_, &status, 0) == pid_) r.status = decode(status);
    pid_ = -1;
    r.out = slurp(out_path_);
    r.err = slurp(err_path_);
    return r;
}

} // namespace kctl_test
