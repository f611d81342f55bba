/*
 * Tests the byte-range layer. parse_byte_ranges turns a Range value and a file size into {start,
 * length} pairs or one of two errors, and ranges_exceed_size compares the summed lengths against
 * the size. content_range_value and unsatisfied_range_value format Content-Range, and
 * make_boundary yields fresh 60-character lower-case hex boundaries. Finally,
 * multipart_body_length must equal the size of the body multipart_of actually lays out, for any
 * type, boundary and range list.
 */
#include "serving/ranges.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/multipart.h"
#include "support/range_oracle.h"

namespace http {

// Readable failure output for range lists.
void PrintTo(const ByteRange& r, std::ostream* os) {
  *os << '{' << r.start << ',' << r.length << '}';
}

namespace {

using test_support::content_range_value;
using test_support::multipart_body_length;
using test_support::multipart_closing;
using test_support::multipart_part_head;
using test_support::parse_byte_ranges;
using test_support::RangeParse;
using test_support::ranges_exceed_size;

// The largest int64 serves both as a size and as offsets, to show nothing overflows at the limit.
constexpr std::int64_t kMax = INT64_MAX;

TEST(RangeErrorMessage, Texts) {
  EXPECT_STREQ(range_error_message(RangeError::invalid), "invalid range");
  EXPECT_STREQ(range_error_message(RangeError::failed_to_overlap),
               "invalid range: failed to overlap");
}

// The expected list holds {start, length} pairs in the order the value asked for them.
struct GoodCase {
  const char* value;
  std::int64_t size;
  std::vector<ByteRange> want;
};

// Worked examples against a size of 100: "bytes=-5" is a suffix, giving the last 5 bytes {95, 5}.
// "bytes=90-200" is clipped to the end as {90, 10}. "bytes=-500" shrinks to the whole file, {0,
// 100}. An empty value or only empty elements parse as an empty list, not an error.
TEST(ParseByteRanges, AcceptedValues) {
  const GoodCase cases[] = {
      {"", 100, {}},
      {"bytes=", 100, {}},
      {"bytes=,,", 100, {}},
      {"bytes= , ,\t", 100, {}},
      {"bytes=0-4", 100, {{0, 5}}},
      {"bytes=95-", 100, {{95, 5}}},
      {"bytes=-5", 100, {{95, 5}}},
      {"bytes=-500", 100, {{0, 100}}},
      {"bytes=90-200", 100, {{90, 10}}},
      {"bytes=99-99", 100, {{99, 1}}},
      {"bytes=0-0", 100, {{0, 1}}},
      {"bytes= 0 - 4 ", 100, {{0, 5}}},
      {"bytes=\t0\t-\t4\t", 100, {{0, 5}}},
      {"bytes=- 5", 100, {{95, 5}}},
      {"bytes=007-008", 100, {{7, 2}}},
      {"bytes=+5-+9", 100, {{5, 5}}},
      {"bytes=-+5", 100, {{95, 5}}},
      {"bytes=+95-", 100, {{95, 5}}},
      // Non-overlapping elements are skipped when another one overlaps.
      {"bytes=100-,0-4", 100, {{0, 5}}},
      {"bytes=0-4,-0", 100, {{0, 5}}},
      // Order, duplicates and overlaps are kept as asked.
      {"bytes=10-14,0-4", 100, {{10, 5}, {0, 5}}},
      {"bytes=0-99,0-99", 100, {{0, 100}, {0, 100}}},
      {"bytes=0-49,,50-99,", 100, {{0, 50}, {50, 50}}},
      // 64-bit limits.
      {"bytes=0-9223372036854775807", 100, {{0, 100}}},
      {"bytes=-9223372036854775807", 100, {{0, 100}}},
      {"bytes=0-", kMax, {{0, kMax}}},
      {"bytes=-9223372036854775807", kMax, {{0, kMax}}},
      {"bytes=9223372036854775806-9223372036854775807", kMax, {{kMax - 1, 1}}},
      {"bytes=-1", kMax, {{kMax - 1, 1}}},
  };
  // ASSERT stops at the first parse failure, so the list of a failed parse is never compared.
  for (const GoodCase& c : cases) {
    const RangeParse got = parse_byte_ranges(c.value, c.size);
    ASSERT_TRUE(got.ok()) << '"' << c.value << "\": " << range_error_message(got.error);
    EXPECT_EQ(got.ranges, c.want) << '"' << c.value << '"';
  }
}

struct BadCase {
  const char* value;
  std::int64_t size;
  RangeError want;
};

// Syntax faults give invalid. failed_to_overlap means the syntax is fine but no element touches
// the file. For example, "bytes=100-" with size 100 starts one past the last byte, and any range
// of a 0-byte file overlaps nothing.
TEST(ParseByteRanges, RejectedValues) {
  constexpr RangeError kInvalid = RangeError::invalid;
  constexpr RangeError kNoOverlap = RangeError::failed_to_overlap;
  const BadCase cases[] = {
      {"items=0-4", 100, kInvalid},
      {"Bytes=0-4", 100, kInvalid},
      {"bytes =0-4", 100, kInvalid},
      {" bytes=0-4", 100, kInvalid},
      {"bytes", 100, kInvalid},
      {"bytes=abc", 100, kInvalid},
      {"bytes=5", 100, kInvalid},
      {"bytes=0-4,5", 100, kInvalid},
      {"bytes=5-2", 100, kInvalid},
      {"bytes=-", 100, kInvalid},
      {"bytes=--5", 100, kInvalid},
      {"bytes=- -5", 100, kInvalid},
      {"bytes=0--1", 100, kInvalid},
      {"bytes=0--0", 100, kInvalid},  // a minus sign is never part of a number
      {"bytes=a-5", 100, kInvalid},
      {"bytes=0-x", 100, kInvalid},
      {"bytes=1 2-3", 100, kInvalid},
      {"bytes=+-5", 100, kInvalid},
      {"bytes=++5-", 100, kInvalid},
      {"bytes=+ 5-", 100, kInvalid},
      {"bytes=0x10-", 100, kInvalid},
      {"bytes=9223372036854775808-", 100, kInvalid},
      {"bytes=0-9223372036854775808", 100, kInvalid},
      {"bytes=-9223372036854775808", 100, kInvalid},
      {"bytes=99999999999999999999-", 100, kInvalid},
      // A malformed element fails the whole value even after a skipped one.
      {"bytes=100-,5-2", 100, kInvalid},
      {"bytes=100-", 100, kNoOverlap},
      {"bytes=-0", 100, kNoOverlap},
      {"bytes=100-,200-300", 100, kNoOverlap},
      // The last byte of a range that starts past the end is never read.
      {"bytes=200-abc", 100, kNoOverlap},
      {"bytes=9223372036854775807-", 100, kNoOverlap},
      {"bytes=0-", 0, kNoOverlap},
      {"bytes=-5", 0, kNoOverlap},
  };
  for (const BadCase& c : cases) {
    const RangeParse got = parse_byte_ranges(c.value, c.size);
    ASSERT_FALSE(got.ok()) << '"' << c.value << '"';
    EXPECT_EQ(got.error, c.want) << '"' << c.value << '"';
    // A failed parse leaves the list empty, so callers cannot serve part of a rejected value.
    EXPECT_TRUE(got.ranges.empty()) << '"' << c.value << '"';
  }
}

// True when the lengths add up to more than the size. {0,50},{0,51} sums to 101 against 100, while
// {0,50},{50,50} sums to exactly 100 and passes.
TEST(RangesExceedSize, SumsAgainstSize) {
  EXPECT_FALSE(ranges_exceed_size({}, 0));
  EXPECT_FALSE(ranges_exceed_size({{0, 50}, {50, 50}}, 100));
  EXPECT_TRUE(ranges_exceed_size({{0, 100}, {0, 100}}, 100));
  EXPECT_TRUE(ranges_exceed_size({{0, 50}, {0, 51}}, 100));
  // Each length fits, only the sum would overflow.
  EXPECT_TRUE(ranges_exceed_size({{0, kMax}, {0, kMax}, {0, kMax}}, kMax));
  EXPECT_FALSE(ranges_exceed_size({{0, kMax - 1}, {0, 1}}, kMax));
}

// Content-Range gives the last byte inclusively, start + length - 1, so {95, 5} reads 95-99.
TEST(ContentRangeValue, Texts) {
  EXPECT_EQ(content_range_value({0, 5}, 100), "bytes 0-4/100");
  EXPECT_EQ(content_range_value({95, 5}, 100), "bytes 95-99/100");
  EXPECT_EQ(content_range_value({0, kMax}, kMax),
            "bytes 0-9223372036854775806/9223372036854775807");
  EXPECT_EQ(unsatisfied_range_value(100), "bytes */100");
  EXPECT_EQ(unsatisfied_range_value(0), "bytes */0");
}

// Accepts exactly 60 characters, each a digit or a through f.
bool is_boundary(const std::string& b) {
  if (b.size() != 60) return false;
  for (char c : b) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(MakeBoundary, FreshLowerCaseHex) {
  const std::string a = make_boundary();
  const std::string b = make_boundary();
  EXPECT_TRUE(is_boundary(a)) << a;
  EXPECT_TRUE(is_boundary(b)) << b;
  EXPECT_NE(a, b);
}

// Four threads each make 50 boundaries. A set of 200 proves every one was distinct; the mutex
// guards the shared set.
TEST(MakeBoundary, DistinctAcrossThreads) {
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::string b = make_boundary();
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_TRUE(is_boundary(b)) << b;
        seen.insert(std::move(b));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(seen.size(), 200u);
}

// Byte i is 'A' + i % 26, so bytes 0-4 are "ABCDE" and 10-14 are "KLMNO".
std::string hundred_bytes() {
  std::string s;
  for (int i = 0; i < 100; ++i) s.push_back(static_cast<char>('A' + i % 26));
  return s;
}

// Each part is a boundary line, Content-Range, Content-Type, a blank line and the bytes. Parts
// after the first start with CRLF, and the body ends with the boundary plus "--". With a 60-byte
// boundary the sizes are 142 + 146 + 68 = 356.
TEST(Multipart, LayoutOfTwoParts) {
  const std::string boundary(60, 'f');
  const std::string type = "text/plain; charset=utf-8";
  const std::string body =
      test_support::multipart_of(hundred_bytes(), {{0, 5}, {10, 5}}, type, boundary);
  const std::string want = "--" + boundary +
                           "\r\n"
                           "Content-Range: bytes 0-4/100\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n"
                           "\r\n"
                           "ABCDE"
                           "\r\n--" +
                           boundary +
                           "\r\n"
                           "Content-Range: bytes 10-14/100\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n"
                           "\r\n"
                           "KLMNO"
                           "\r\n--" +
                           boundary + "--\r\n";
  EXPECT_EQ(body, want);
  EXPECT_EQ(body.size(), 356u);
  // The length is computed from the ranges alone, without building the body, and must match the
  // laid-out body.
  EXPECT_EQ(multipart_body_length({{0, 5}, {10, 5}}, 100, type, boundary), 356);
}

// A random boundary and three types, one of them empty, show the computed length tracks the header
// text for each list. The lists include duplicates and overlaps.
TEST(Multipart, LengthMatchesTheLaidOutBody) {
  const std::string boundary = make_boundary();
  const std::string file = hundred_bytes();
  const std::vector<std::vector<ByteRange>> lists = {
      {{0, 100}},
      {{99, 1}, {0, 1}, {9, 1}, {10, 90}},
      {{0, 50}, {0, 50}, {25, 50}},
  };
  for (const std::string type : {"text/plain; charset=utf-8", "", "application/octet-stream"}) {
    for (const auto& ranges : lists) {
      EXPECT_EQ(multipart_body_length(ranges, 100, type, boundary),
                static_cast<std::int64_t>(
                    test_support::multipart_of(file, ranges, type, boundary).size()))
          << type << " / " << ranges.size() << " ranges";
    }
  }
  // Offsets with many digits, without a file: header bytes plus range lengths.
  const std::int64_t big = 123456789012345;
  // With a size of 123456789012345, the offsets and size printed in each Content-Range are long,
  // so a digit-counting slip would show in the total.
  const std::vector<ByteRange> ranges = {{0, 10}, {big - 10, 10}};
  // The first argument is true only for the first part, matching the layout above where only later
  // parts start with CRLF.
  const std::int64_t heads =
      static_cast<std::int64_t>(multipart_part_head(true, boundary, ranges[0], big, "x").size() +
                                multipart_part_head(false, boundary, ranges[1], big, "x").size() +
                                multipart_closing(boundary).size());
  // 20 is the sum of the two range lengths, 10 + 10.
  EXPECT_EQ(multipart_body_length(ranges, big, "x", boundary), heads + 20);
}

}  // namespace
}  // namespace http
