/*
 * Reads whole input files and writes output so that FILE is replaced only by complete data.
 * OutputFile is used in the order open, then commit once: the bytes go to a temporary file, which
 * takes the place of FILE after it was written and closed without error. The path "-" stands for
 * stdin or stdout, which are never closed through their descriptors here. Failures come back as
 * false, with errno kept for the caller where a later close could change it.
 */
#include "files.h"

#include "escape.h"
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

namespace kestrelctl {

std::string file_name(const std::string& path, bool for_writing) {
    return path == "-" ? (for_writing ? "stdout" : "stdin") : text::escaped(path);
}

// Appends to out without clearing it, and on failure leaves there what was read so far.
bool read_input(const std::string& path, std::vector<uint8_t>& out) {
    const int fd =
        path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | KESTRELCTL_OPEN_FLAGS);
    if (fd < 0) return false;
    uint8_t buf[4096];
    bool ok = true;
    while (true) {
        const auto n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        out.insert(out.end(), buf, buf + n);
        // Exactly 1 MiB is still accepted; one byte more is not.
        if (out.size() > 1 << 20) { // far more than any command takes
            errno = EFBIG;
            ok = false;
            break;
        }
    }
    const int err = errno;
    if (fd != STDIN_FILENO) close(fd);
    errno = err;
    return ok;
}

bool write_all(int fd, const void* bytes, size_t count) {
    const auto* at = static_cast<const uint8_t*>(bytes);
    size_t done = 0;
    while (done < count) {
        const long n = write_some(fd, at + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing counts as a failure, otherwise the loop could run forever.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {}

OutputFile::~OutputFile() {
    if (fd_ >= 0 && fd_ != STDOUT_FILENO) close(fd_);
    // The name is still set only if commit did not succeed, so this removes the leftover file.
    if (!temporary_.empty()) unlink(temporary_.c_str());
}

bool OutputFile::open() {
    if (path_ == "-") {
        fd_ = STDOUT_FILENO;
        return true;
    }
    // Beside FILE, so that the rename stays on one file system.
    fd_ = make_temporary(path_, temporary_);
    if (fd_ < 0) temporary_.clear();
    return fd_ >= 0;
}

bool OutputFile::commit(const std::vector<uint8_t>& bytes) {
    if (fd_ == STDOUT_FILENO) return write_all(fd_, bytes.data(), bytes.size());
    bool ok = write_all(fd_, bytes.data(), bytes.size());
    int err = errno;
    // A close can report a write error late, so it is checked before the rename. An earlier write
    // error keeps its own errno.
    if (close(fd_) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // Set even when close failed, so that the destructor does not close the descriptor again.
    fd_ = -1;
    if (ok && replace_file(temporary_, path_) != 0) {
        ok = false;
        err = errno;
    }
    if (ok) temporary_.clear();
    errno = err;
    return ok;
}

bool stdout_written() {
    // ferror also catches an earlier failed write that this flush no longer reports.
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

bool stdout_closed() {
    if (!stdout_written()) return false;
    // A stdout that was never open (>&-) took nothing, so lost nothing.
    return std::fclose(stdout) == 0 || errno == EBADF;
}

} // namespace kestrelctl
