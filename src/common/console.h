#pragma once

// Console text: UTF-8 that goes out in one write per call. On a Windows
// console it is written as UTF-16 so it shows under any code page; to a file
// or pipe the bytes go unchanged.

#include <ctime>
#include <string_view>

namespace common {

void write_standard_output(std::string_view text);
void write_standard_error(std::string_view text);

// The host's local time of `when`.
std::tm local_time(std::time_t when);

// Process-wide settings made once at start, before anything is written.
void prepare_process();

}  // namespace common
