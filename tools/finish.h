// The end of every run: the report on stdout (text or JSON), what failed on
// stderr, and the exit status.
#pragma once

#include "commands.h"
#include "files.h"
#include "parse.h"

#include <string>

namespace kestrelctl {

// Exit statuses, one per class of failure.
inline constexpr int ok = 0, reader_failed = 1, usage = 2, no_port = 3, verify_differs = 4,
                     file_failed = 5;

// "kestrelctl: NAME: TEXT" on stderr.
void complain(const std::string& name, const std::string& text);

// The errno fields of --json: "errno" (its symbolic name) and "reason".
void put_errno(Json& j, std::string_view operation, int err);

// `output` is the -o file when one was given.
int finish(const Options& o, const std::string& name, Report& r, OutputFile* output);

} // namespace kestrelctl
