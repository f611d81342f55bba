#pragma once

// System error codes as the host reports them (errno on POSIX hosts, the
// thread's last-error value on Windows) and what the server makes of them.

#include <string>

namespace common {

// The code of the calling thread's last failed host call.
int last_system_error();

// The host's text for a code, without trailing line ends.
std::string system_message(int code);

// A failure that says the file or a folder on its path is missing.
bool is_does_not_exist(int code);

// Codes for failures the server decides itself, in the host's numbering.
extern const int kErrorInvalidArgument;
extern const int kErrorNotSeekable;

}  // namespace common
