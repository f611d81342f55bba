#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace common {

// "YYYY/MM/DD HH:MM:SS message\n" in local time; the line feed is added only
// when the message lacks one.
std::string format_log_line(std::string_view message, std::time_t when);

// Writes one log line to standard error in a single write, under a lock
// shared by all threads so lines never interleave.
void write_log_line(std::string_view message);

}  // namespace common
