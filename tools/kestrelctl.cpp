// kestrelctl: the reader from a shell. One invocation opens the port, runs one
// command (one library call, or a run of them for the dumps) and closes it.
#include "commands.h"
#include "kestrel.h"
#include "open_error.h"
#include "parse.h"
#include "platform.h"
#include "port_map.h"
#include "ports.h"
#include "result_codes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef KESTREL_VERSION
#define KESTREL_VERSION "unknown"
#endif

namespace {

using namespace kestrelctl;

// Exit statuses, one per class of failure.
enum Exit : int {
    ok = 0,
    reader_failed = 1,
    usage = 2,
    no_port = 3,
    verify_differs = 4,
    file_failed = 5,
};

void complain(const std::string& name, const std::string& text) {
    std::fprintf(stderr, "kestrelctl: %s%s%s\n", name.c_str(), name.empty() ? "" : ": ",
                 text.c_str());
}

bool read_all(int fd, std::vector<uint8_t>& out) {
    uint8_t buf[4096];
    while (true) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out.insert(out.end(), buf, buf + n);
        if (out.size() > 1 << 20) { // far more than any command takes
            errno = EFBIG;
            return false;
        }
    }
}

bool write_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const long n = write_some(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// "-" is stdin or stdout; -1 with errno set on failure.
int open_file(const std::string& path, bool for_writing) {
    if (path == "-") return for_writing ? STDOUT_FILENO : STDIN_FILENO;
    return for_writing
               ? open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | KESTRELCTL_OPEN_FLAGS, 0666)
               : open(path.c_str(), O_RDONLY | KESTRELCTL_OPEN_FLAGS);
}

std::string file_name(const std::string& path, bool for_writing) {
    return path == "-" ? (for_writing ? "stdout" : "stdin") : path;
}

int finish(const Options& o, const std::string& name, Report& r, int out_fd) {
    std::string file_error = r.local_error;
    if (out_fd >= 0 && r.has_raw) {
        if (!write_all(out_fd, r.raw))
            file_error = "cannot write " + file_name(*o.output, true) + ": " + std::strerror(errno);
        if (out_fd != STDOUT_FILENO && close(out_fd) != 0 && file_error.empty())
            file_error = "cannot write " + file_name(*o.output, true) + ": " + std::strerror(errno);
    }
    const std::string where = r.where.empty() ? "" : " (" + r.where + ")";
    std::string message;
    if (r.code != 0)
        message = describe(r.operation, r.code);
    else if (!r.mismatch.empty())
        message = "verify: " + r.mismatch;
    else
        message = file_error;

    if (o.json && !r.streamed) {
        Json j;
        j.put("command", name);
        j.put("port", o.port);
        j.put("operation", r.operation);
        j.put("result", r.code);
        j.append(r.json);
        if (!message.empty()) j.put("message", message);
        std::printf("%s\n", j.str().c_str());
    } else if (!o.json && !(o.output && r.has_raw)) {
        std::fputs(r.text.c_str(), stdout);
    }
    std::fflush(stdout);
    if (r.code != 0) {
        complain(name + where, message);
        if (!file_error.empty()) complain(name, file_error);
        return reader_failed;
    }
    if (!r.mismatch.empty()) {
        complain(name, message);
        return verify_differs;
    }
    if (!file_error.empty()) {
        complain(name, file_error);
        return file_failed;
    }
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    Options o;
    Plan p;
    try {
        o = parse_options(args);
        p = plan(o);
    } catch (const UsageError& e) {
        complain("", e.what());
        return usage;
    }
    if (p.version) {
        std::printf("kestrelctl %s\n", KESTREL_VERSION);
        return ok;
    }
    if (!p.help.empty()) {
        std::fputs(p.help.c_str(), stdout);
        return ok;
    }
    // Before the first library call: the library reads it on every transaction.
    if (o.trace) setenv("KESTREL_TRACE", o.trace->c_str(), 1);

    std::vector<uint8_t> input;
    if (o.input) {
        const int fd = open_file(*o.input, false);
        if (fd < 0 || !read_all(fd, input)) {
            complain(p.name,
                     "cannot read " + file_name(*o.input, false) + ": " + std::strerror(errno));
            return file_failed;
        }
        if (fd != STDIN_FILENO) close(fd);
    }
    Job job;
    try {
        job = prepare(p, o, o.input ? &input : nullptr);
    } catch (const UsageError& e) {
        complain("", e.what());
        return usage;
    }
    // The output file is opened before the port, so that a path that cannot
    // be written costs no transaction.
    int out_fd = -1;
    if (o.output && (out_fd = open_file(*o.output, true)) < 0) {
        complain(p.name,
                 "cannot write " + file_name(*o.output, true) + ": " + std::strerror(errno));
        return file_failed;
    }
    if (p.name == "ports") return run_ports(o.json);

    Report r;
    if (!p.command->opens_port) {
        job(-1, r);
        return finish(o, p.name, r, out_fd);
    }
    if (!o.device.empty())
        setenv(("KESTREL_COM" + std::to_string(o.port)).c_str(), o.device.c_str(), 1);
    errno = 0;
    const int32_t port = PortOpen(o.port - 1, o.baud);
    if (port < 0) {
        const int err = errno;
        char device[KESTREL_DEVICE_PATH_MAX];
        if (kestrel_port_device(o.port, device, sizeof device) != 0) device[0] = '\0';
        const auto lines = open_failure(o.port, device, o.baud, err);
        if (o.json) {
            Json j;
            j.put("command", p.name);
            j.put("port", o.port);
            j.put("operation", "PortOpen");
            j.put("result", port);
            j.put("device", device);
            j.put("baud", o.baud);
            j.put("errno", err);
            j.put("message", lines.front());
            std::printf("%s\n", j.str().c_str());
        }
        for (const auto& l : lines)
            complain(p.name, l);
        return no_port;
    }
    job(port, r);
    const int32_t closed = PortClose(port);
    if (r.code == 0 && closed != 0) r.call("PortClose", closed);
    return finish(o, p.name, r, out_fd);
}
