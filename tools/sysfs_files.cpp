/*
 * Reads short attribute files, symlink targets and paths, and compares names that hold numbers. A
 * file system call that fails gives an empty optional, an empty string, false or the path merely
 * tidied, not an exception. number_attribute() builds on attribute(), so the regular-file and
 * one-page limits hold for it too.
 */
#include "sysfs_files.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif

namespace fs = std::filesystem;

namespace kestrelctl {

std::optional<std::string> attribute(const fs::path& file) {
    // O_NONBLOCK: a FIFO in its place must not wait for a writer.
    const int fd = open(file.string().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> text;
    // fstat looks at the descriptor already open, so the file checked is the file read even if the
    // path changes meanwhile.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char page[4096];
        size_t got = 0;
        while (got < sizeof page) {
            const auto n = read(fd, page + got, static_cast<unsigned>(sizeof page - got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Text is kept only at a true end of file: a read error after some bytes leaves no
                // value rather than a partial one.
                if (n == 0) text.emplace(page, got);
                break;
            }
            got += static_cast<size_t>(n);
        }
        if (got == sizeof page) text.emplace(page, got); // a page is all an attribute holds
    }
    close(fd);
    while (text && !text->empty() && text->back() == '\n')
        text->pop_back();
    return text;
}

std::optional<int> number_attribute(const fs::path& file) {
    const auto text = attribute(file);
    // Nine digits reach at most 999999999, which fits a 32-bit int, so the loop below cannot
    // overflow.
    if (!text || text->empty() || text->size() > 9) return std::nullopt;
    int value = 0;
    for (const char c : *text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string link_name(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.filename().string();
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : r;
}

bool natural_less(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t ei = i, ej = j;
            while (ei < a.size() && digit(a[ei]))
                ++ei;
            while (ej < b.size() && digit(b[ej]))
                ++ej;
            std::string_view na(a.data() + i, ei - i), nb(b.data() + j, ej - j);
            // Leading zeros go, bar the last digit, so that the longer run is the larger number: 2
            // against 10 is settled by length, with no conversion that could overflow.
            while (na.size() > 1 && na.front() == '0')
                na.remove_prefix(1);
            while (nb.size() > 1 && nb.front() == '0')
                nb.remove_prefix(1);
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
    // Names equal so far, such as tty01 and tty1, still need a fixed order; plain comparison gives
    // one and returns false for identical names.
    return a < b;
}

} // namespace kestrelctl
