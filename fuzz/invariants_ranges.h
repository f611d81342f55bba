/*
 * Checks a byte-range parser under fuzzing: an input is split into a file size and a Range header
 * value, parsed by the test-support parser, and the result is tested against properties rather
 * than fixed answers. For a successful parse, each range must lie inside the file, read back from
 * its Content-Range text, and reparse from a one-range request. The list must also agree with
 * ranges_exceed_size and with a multipart body length summed from part heads, lengths and the
 * closing. The one-pass summarize_byte_ranges must then agree with that list, and
 * check_ranges_input returns the first problem text or an empty string.
 */
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/support/range_oracle.h"
#include "invariants.h"
#include "serving/ranges.h"

namespace fuzz {

// A fuzz input for the range parser: eight bytes of file size (little-endian,
// sign bit cleared, as sizes are never negative), then the Range value.
struct RangesInput {
  std::int64_t size = 0;
  std::string_view value;
};

// The loop starts at byte 7 so that byte 0 ends up lowest: bytes 10 00 00 00 00 00 00 80 give raw
// 0x8000000000000010, which masking with INT64_MAX turns into size 16.
inline std::optional<RangesInput> read_ranges_input(std::string_view data) {
  if (data.size() < 8) return std::nullopt;
  std::uint64_t raw = 0;
  for (int i = 7; i >= 0; --i) raw = raw << 8 | static_cast<unsigned char>(data[i]);
  return RangesInput{static_cast<std::int64_t>(raw & INT64_MAX), data.substr(8)};
}

// Inverse of read_ranges_input for non-negative sizes: the size's bytes go lowest first, then the
// value. A negative size would set the top bit, which reading clears.
inline std::string make_ranges_input(std::int64_t size, std::string_view value) {
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += static_cast<char>(static_cast<std::uint64_t>(size) >> (8 * i) & 0xFF);
  }
  out += value;
  return out;
}

struct ContentRangeNumbers {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t size = 0;
};

// Reads "bytes first-last/size" back into its numbers.
inline std::optional<ContentRangeNumbers> read_content_range(std::string_view text) {
  constexpr std::string_view kPrefix = "bytes ";
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const char* p = text.data() + kPrefix.size();
  const char* end = text.data() + text.size();
  ContentRangeNumbers n;
  // Parses a decimal at p. When after is not '\0', that exact byte must follow and p steps past
  // it: for "bytes 0-4/10" the first call reads 0 and leaves p on "4/10".
  auto number = [&](std::int64_t& v, char after) {
    const auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc() || (after != '\0' && (next == end || *next != after))) return false;
    p = after != '\0' ? next + 1 : next;
    return true;
  };
  // The final p != end test rejects bytes after the size, such as "bytes 0-4/10x".
  if (!number(n.first, '-') || !number(n.last, '/') || !number(n.size, '\0') || p != end) {
    return std::nullopt;
  }
  return n;
}

inline std::string describe(const http::ByteRange& r) {
  return "{" + std::to_string(r.start) + "," + std::to_string(r.length) + "}";
}

// What must hold of any successful parse against a file of `size` bytes.
inline std::string ranges_violation(std::int64_t size, const test_support::RangeParse& parsed) {
  if (!parsed.ok()) return {};
  const std::string of_size = " of size " + std::to_string(size);
  std::int64_t total = 0;
  bool total_overflows = false;
  for (const http::ByteRange& r : parsed.ranges) {
    const std::string where = "range " + describe(r) + of_size;
    if (r.start < 0) return where + " starts before the file";
    if (r.length < 1) return where + " is empty";
    // Written as a subtraction, this cannot overflow, since size is non-negative and length is at
    // least 1 here; start + length could overflow.
    if (r.start > size - r.length) return where + " ends past the file";

    const std::string text = test_support::content_range_value(r, size);
    const std::optional<ContentRangeNumbers> back = read_content_range(text);
    // The last byte is inclusive: the range {5,3} must read back as 5-7.
    if (!back || back->first != r.start || back->last != r.start + r.length - 1 ||
        back->size != size) {
      return where + " has the Content-Range " + printable(text);
    }
    const std::string request =
        "bytes=" + std::to_string(back->first) + "-" + std::to_string(back->last);
    const test_support::RangeParse again = test_support::parse_byte_ranges(request, size);
    if (!again.ok() || again.ranges != std::vector<http::ByteRange>{r}) {
      return where + " does not come back from " + printable(request);
    }
    // Once set, total_overflows stays set and further additions are skipped, so total is not
    // trusted after an overflow.
    total_overflows = total_overflows || __builtin_add_overflow(total, r.length, &total);
  }

  // An overflowed sum counts as exceeding, because the true total is then larger than any int64
  // size.
  const bool exceeds = total_overflows || total > size;
  if (test_support::ranges_exceed_size(parsed.ranges, size) != exceeds) {
    return "ranges_exceed_size is not " + std::string(exceeds ? "true" : "false") + of_size;
  }
  if (parsed.ranges.empty() || exceeds) return {};

  // The announced length of a byte-ranges body must be its exact byte count,
  // whenever that count fits the type at all.
  constexpr std::string_view kType = "text/plain; charset=utf-8";
  const std::string boundary(60, 'b');
  std::int64_t body = 0;
  bool fits = true;
  for (std::size_t i = 0; i < parsed.ranges.size(); ++i) {
    const http::ByteRange& r = parsed.ranges[i];
    const auto head = static_cast<std::int64_t>(
        test_support::multipart_part_head(i == 0, boundary, r, size, kType).size());
    // fits turns false at the first overflow and stays false; an unrepresentable body skips the
    // comparison instead of failing it.
    fits = fits && !__builtin_add_overflow(body, head, &body) &&
           !__builtin_add_overflow(body, r.length, &body);
  }
  const auto closing = static_cast<std::int64_t>(test_support::multipart_closing(boundary).size());
  fits = fits && !__builtin_add_overflow(body, closing, &body);
  if (fits) {
    const std::int64_t announced =
        test_support::multipart_body_length(parsed.ranges, size, kType, boundary);
    if (announced != body) {
      return "multipart_body_length says " + std::to_string(announced) + " for a body of " +
             std::to_string(body) + " bytes" + of_size;
    }
  }
  return {};
}

// The one-pass summary says what the list says.
inline std::string summary_violation(std::string_view value, std::int64_t size,
                                     const test_support::RangeParse& parsed) {
  constexpr std::string_view kType = "text/plain; charset=utf-8";
  const http::RangeSummary s = http::summarize_byte_ranges(value, size, kType);
  const std::string where = "summary of " + printable(value) + " of size " + std::to_string(size);
  // Both must fail or both succeed, and when both fail the error must be the same.
  if (s.failed != !parsed.ok() || (s.failed && s.error != parsed.error))
    return where + " disagrees on the failure";
  if (s.failed) return {};
  if (s.count != static_cast<std::int64_t>(parsed.ranges.size()))
    return where + " counts " + std::to_string(s.count) + " ranges";
  if (s.count > 0 && !(s.first == parsed.ranges.front())) return where + " has another first range";
  if (s.exceeds != test_support::ranges_exceed_size(parsed.ranges, size))
    return where + " disagrees on exceeding the size";
  if (s.count == 0 || s.exceeds) return {};
  // Compared wherever the whole body's length fits in 63 bits.
  const std::string boundary(http::kBoundaryLength, 'b');
  std::int64_t body = 0;
  bool fits = true;
  for (std::size_t i = 0; i < parsed.ranges.size(); ++i) {
    const http::ByteRange& r = parsed.ranges[i];
    const auto head = static_cast<std::int64_t>(
        test_support::multipart_part_head(i == 0, boundary, r, size, kType).size());
    fits = fits && !__builtin_add_overflow(body, head, &body) &&
           !__builtin_add_overflow(body, r.length, &body);
  }
  const auto closing = static_cast<std::int64_t>(test_support::multipart_closing(boundary).size());
  fits = fits && !__builtin_add_overflow(body, closing, &body);
  if (fits && s.multipart_length != body) return where + " has another multipart length";
  return {};
}

inline std::string check_ranges_input(std::string_view data) {
  const std::optional<RangesInput> in = read_ranges_input(data);
  if (!in) return {};
  const test_support::RangeParse parsed = test_support::parse_byte_ranges(in->value, in->size);
  std::string problem = ranges_violation(in->size, parsed);
  // The summary is checked only when the list passes, so each report names one fault.
  if (problem.empty()) problem = summary_violation(in->value, in->size, parsed);
  return problem;
}

}  // namespace fuzz
