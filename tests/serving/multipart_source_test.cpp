// The byte-ranges body made part by part: the same bytes as the body built
// whole, whatever the number and size of the parts.

#include "serving/multipart_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serving/ranges.h"
#include "support/files.h"
#include "support/multipart.h"
#include "support/range_oracle.h"

namespace {

constexpr std::string_view kType = "text/plain; charset=utf-8";
const std::string kBoundary(60, 'b');

// What the source makes, pieces joined; file pieces read from the file.
std::string drain(http::BodySource& source) {
  std::string out;
  for (;;) {
    http::BodySource::Piece p = source.next();
    if (p.kind == http::BodySource::Piece::Kind::end) return out;
    if (p.kind == http::BodySource::Piece::Kind::bytes) {
      EXPECT_LE(p.bytes.size(), http::MultipartSource::kChunk);
      out.append(p.bytes);
      continue;
    }
    std::string bytes(static_cast<std::size_t>(p.length), '\0');
    const std::int64_t n = common::read_at(p.file->handle(), bytes.data(), bytes.size(), p.offset);
    out.append(bytes.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  }
}

// The body built whole from the parsed list.
std::string whole_body(const std::string& content, std::string_view value) {
  const test_support::RangeParse parsed =
      test_support::parse_byte_ranges(value, static_cast<std::int64_t>(content.size()));
  return test_support::multipart_of(content, parsed.ranges, kType, kBoundary);
}

std::string many(const std::string& element, int n) {
  std::string v = "bytes=" + element;
  for (int i = 1; i < n; ++i) v += "," + element;
  return v;
}

TEST(MultipartSource, MakesTheSameBytesAsTheWholeBody) {
  std::string content;
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  const std::vector<std::string> values = {
      "bytes=0-4,10-14",
      "bytes=-1, 5-5 ,,100-",  // a large last part, sent from the file
      "bytes=0-20000,30000-30010,150000-199999,0-0",
      many("-1", 5000),  // parts spill over many chunks
      many("100-4000", 40),
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value.substr(0, 60));
    const auto size = static_cast<std::int64_t>(content.size());
    http::MultipartSource source(test_support::file_of(content), value, size, kType, kBoundary);
    const std::string made = drain(source);
    EXPECT_EQ(made, whole_body(content, value));
    EXPECT_EQ(static_cast<std::int64_t>(made.size()),
              test_support::multipart_body_length(value, size, kType, kBoundary));
  }
}

// A file that shrank after it was measured: the body ends where the file
// does, short of its announced length.
TEST(MultipartSource, StopsWhereTheFileEnds) {
  const std::string content(1000, 'x');
  common::FileRef file = test_support::file_of(content);
  test_support::resize_file(file, 500);
  const std::string value = "bytes=0-9,600-609,0-9";
  http::MultipartSource source(file, value, 1000, kType, kBoundary);
  const std::string made = drain(source);
  const std::string first_part =
      test_support::multipart_part_head(true, kBoundary, {0, 10}, 1000, kType) +
      std::string(10, 'x');
  EXPECT_EQ(made.substr(0, first_part.size()), first_part);
  EXPECT_LT(static_cast<std::int64_t>(made.size()),
            test_support::multipart_body_length(value, 1000, kType, kBoundary));
  EXPECT_EQ(made.find("600-609/1000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nx"),
            std::string::npos);
}

}  // namespace
