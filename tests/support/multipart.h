#pragma once

// multipart/byteranges bodies for tests: read one back into its parts, or
// write the one expected.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serving/ranges.h"

namespace test_support {

struct Part {
  std::string content_range;
  std::string content_type;
  std::string bytes;
  bool operator==(const Part&) const = default;
};

// Reads a body back into its parts; nullopt when the framing is not exactly
// delimiter, two header lines, empty line, bytes.
std::optional<std::vector<Part>> read_multipart(std::string_view body, std::string_view boundary);

// The exact body for these parts under `boundary`.
std::string write_multipart(std::string_view boundary, const std::vector<Part>& parts);

// The body for the ranges of `file` (its bytes), laid out part by part.
std::string multipart_of(std::string_view file, const std::vector<http::ByteRange>& ranges,
                         std::string_view type, std::string_view boundary);

// The boundary of a Content-Type that is exactly multipart/byteranges with 60
// lower-case hex digits, else "".
std::string boundary_of(std::string_view content_type);

}  // namespace test_support
