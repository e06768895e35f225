// "\r<label> (k/n)" on stderr while a run of transactions goes on.
#pragma once

#include <string>

namespace kestrelctl {

// Shown only when stderr is a terminal; the line is wiped when done.
class Progress {
  public:
    explicit Progress(unsigned total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void step(unsigned done, const std::string& label);

  private:
    unsigned total_;
    bool shown_ = false;
    bool enabled_;
};

} // namespace kestrelctl
