#pragma once

// UTF-8, the server's text, and UTF-16, the host's.

#include <string>
#include <string_view>

namespace common {

// Each byte that belongs to no well-formed sequence becomes U+FFFD, as
// Windows turns text that is not UTF-8 into UTF-16: a name that is not UTF-8
// is looked up as such, and is missing when no file has that name. No
// ill-formed sequence becomes a character it does not spell (an overlong '/'
// is no separator, an overlong NUL no end). Done here rather than by
// MultiByteToWideChar, whose count of U+FFFD for a broken sequence is the
// host's own (Wine's gives two for the three bytes E0 80 AF).
std::wstring wide_from_utf8(std::string_view text);

// Unpaired surrogates become U+FFFD.
std::string utf8_from_wide(std::wstring_view text);

}  // namespace common
