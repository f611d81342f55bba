#pragma once

#include <string_view>

namespace http {

// Guesses a media type from the first bytes of a file (at most 512 are looked
// at). Never empty: unknown binary data is "application/octet-stream". Does
// not allocate.
std::string_view sniff_content_type(std::string_view data);

}  // namespace http
