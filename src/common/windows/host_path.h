#pragma once

// Paths as they are handed to the host.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Paths of this many bytes (UTF-8) or more go to the host in extended-length
// form: without it a host that has not enabled long paths refuses them.
inline constexpr std::size_t kExtendedLengthFrom = 248;

// The extended-length form of a full path: "\\?\" before it, "\\?\UNC\" in
// place of the leading "\\" of a network path; a path already in that form
// or the device form ("\\.\") is left as it is.
std::wstring extended_length_form(std::wstring_view full_path);

// The UTF-16 path for the host (bytes that are not UTF-8 as U+FFFD, see
// wide_from_utf8); from kExtendedLengthFrom bytes on, made full against the
// working directory and put in extended-length form. Nothing when the path
// cannot be made full.
std::optional<std::wstring> host_path(std::string_view utf8_path);

}  // namespace common
