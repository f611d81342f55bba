#pragma once

// UTF-8, the server's text, and UTF-16, the host's.

#include <optional>
#include <string>
#include <string_view>

namespace common {

// Nothing when the bytes are not valid UTF-8: a name the host could not be
// given exactly must not name another file.
std::optional<std::wstring> wide_from_utf8(std::string_view text);

// For text that is only shown: bytes that are not UTF-8 become U+FFFD.
std::wstring wide_from_utf8_replacing(std::string_view text);

// Unpaired surrogates become U+FFFD.
std::string utf8_from_wide(std::wstring_view text);

}  // namespace common
