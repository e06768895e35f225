// kestrelctl's own files: --input, --output, and stdout itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrelctl {

// A path as messages show it: "-" is stdin or stdout, others escaped.
std::string file_name(const std::string& path, bool for_writing);

// All of --input (- for stdin), at most 1 MiB; false with errno set.
bool read_input(const std::string& path, std::vector<uint8_t>& out);

bool write_all(int fd, const void* bytes, size_t count);

// -o FILE: the bytes go to a new file beside FILE, which replaces FILE only
// when commit() succeeds; until then, and when the run fails, FILE stays as
// it was. "-" writes to stdout as it comes.
class OutputFile {
  public:
    explicit OutputFile(std::string path);
    ~OutputFile(); // removes the new file unless it was committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool open();                                    // false with errno set
    bool commit(const std::vector<uint8_t>& bytes); // false with errno set

  private:
    std::string path_, temporary_;
    int fd_ = -1;
};

// Flushes and checks stdout; false with errno set when a write to it failed.
bool stdout_written();
// The same, then closes it: the last word on whether all of it was written.
bool stdout_closed();

} // namespace kestrelctl
