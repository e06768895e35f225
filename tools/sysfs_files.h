// Reading sysfs and /dev as the kernel and udev lay them out, without trusting
// them: an attribute is a small regular file, anything else is not one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrelctl {

// A sysfs attribute without the kernel's newline: a regular file, opened
// without blocking, at most one page (what the kernel gives for one).
// Nothing when it is missing, unreadable, or not a regular file.
std::optional<std::string> attribute(const std::filesystem::path& file);

// An attribute that holds a decimal number.
std::optional<int> number_attribute(const std::filesystem::path& file);

// The last part of a link's target: subsystem and driver links name the bus
// or driver that way.
std::string link_name(const std::filesystem::path& link);

bool present(const std::filesystem::path& p);

// The path with its links followed, as far as they exist.
std::filesystem::path resolved(const std::filesystem::path& p);

// Names compare piece by piece, runs of digits by their value: ttyS2 < ttyS10.
bool natural_less(const std::string& a, const std::string& b);

} // namespace kestrelctl
