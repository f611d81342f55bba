/*
 * Drives send_file_response over in-memory files and records each reply. It checks how the content
 * type is chosen, how conditional headers and Range are weighed against the modification time, and
 * how single and multipart range bodies are framed. The fixture turns header pairs into a GET
 * request and serves a fresh file with a fresh DateText per call. FaultyFile wraps a real file so
 * that chosen seeks fail. The reply carries no entity tag, so tag conditions match only "*", and
 * date conditions compare whole seconds.
 */
#include "serving/file_response.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/http_date.h"
#include "protocol/request.h"
#include "serving/content_type.h"
#include "support/files.h"
#include "support/multipart.h"
#include "support/recording_writer.h"
#include "support/request_fields.h"
#include "support/wire_headers.h"

namespace {

using test_support::RecordingWriter;
using Headers = std::vector<std::pair<std::string, std::string>>;
// A header the reply must carry with this value, or must not carry (nullopt).
using Expected = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Type given to sniffed text and empty files, and also the type of every error reply below.
constexpr const char* kText = "text/plain; charset=utf-8";

// Each reply serves an open file made for it.
class FileResponseTest : public ::testing::Test {
 protected:
  // The request's fields live in field_bytes_ until the next call.
  http::Request get(const Headers& headers) {
    // Only the method and header fields are filled; the file to serve is passed in directly, so
    // the target and path never matter here.
    http::Request req;
    req.method = "GET";
    test_support::fill_fields(req.header, field_bytes_, headers);
    return req;
  }

  RecordingWriter serve(const std::string& name, const std::string& content,
                        http::Timestamp mod_time, const Headers& headers = {}) {
    http::SeekableOpenFile file(test_support::file_of(content));
    RecordingWriter w;
    http::DateText dates;
    http::send_file_response(w, get(headers), name, mod_time, file, dates);
    return w;
  }

  test_support::TempFolder dir_;
  std::string field_bytes_;
};

// An expected value requires the header to appear exactly once with that value; nullopt requires
// it to be absent.
void expect_headers(const http::HeaderMap& h, const Expected& expected) {
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    if (value) {
      const auto values = test_support::header_values(h, name);
      ASSERT_TRUE(values.has_value());
      EXPECT_EQ(*values, std::vector<std::string>{*value});
    } else {
      EXPECT_FALSE(h.has(name));
    }
  }
}

using test_support::Part;

// Empty when the reply's Content-Type has no boundary, which the multipart checks assert against.
std::string boundary_of(const RecordingWriter& w) {
  return test_support::boundary_of(w.sent_header.get("Content-Type"));
}

// The last extension's built-in or host type comes first, and bytes are sniffed only when none is
// found. So "page.js" stays JavaScript despite starting with markup, and an empty file sniffs as
// plain text.
TEST_F(FileResponseTest, ChoosesContentTypeFromNameOrBytes) {
  const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  struct Case {
    std::string name;
    std::string content;
    std::string type;
  };
  const Case cases[] = {
      {"app.js", "let a = 1;\n", "text/javascript; charset=utf-8"},
      {"APP.JS", "let a = 1;\n", "text/javascript; charset=utf-8"},
      // Only the last dot counts: .gz, which has no built-in type, so the
      // bytes decide unless the host's table names one.
      {"archive.tar.gz", gzip,
       std::string(http::content_type_for_extension(".gz").value_or("application/x-gzip"))},
      {"download", gzip, "application/x-gzip"},
      {"README", "plain words\n", kText},
      // A JS extension wins over bytes that look like something else.
      {"page.js", "<html>", "text/javascript; charset=utf-8"},
      {"empty", "", kText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w = serve(c.name, c.content, {1700000000, 0});
    EXPECT_EQ(w.status, 200);
    expect_headers(w.sent_header, {{"Content-Type", c.type},
                                   {"Accept-Ranges", "bytes"},
                                   {"Content-Length", std::to_string(c.content.size())}});
    // Sniffing reads the start of the file; the body must still begin at 0.
    EXPECT_EQ(w.body, c.content);
  }
}

// The 100 bytes cycle through A to Z, so every slice is distinct. mod_time carries 0.9 s of
// fraction: L is the HTTP date of its whole second, before is one second earlier, and later is
// hours after. If-Modified-Since L therefore gives 304, so the fraction is dropped before
// comparing.
TEST_F(FileResponseTest, ConditionsAndRangesOnAHundredByteScript) {
  std::string content;
  for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>('A' + i % 26));
  const http::Timestamp mod_time{1700000000, 900000000};
  const std::string L = "Tue, 14 Nov 2023 22:13:20 GMT";
  const std::string before = "Tue, 14 Nov 2023 22:13:19 GMT";
  const std::string later = "Wed, 15 Nov 2023 08:00:00 GMT";
  auto bytes = [&](std::size_t start, std::size_t length) { return content.substr(start, length); };
  auto part = [&](const char* range, std::size_t start, std::size_t length) {
    return Part{range, kText, bytes(start, length)};
  };

  const Expected whole = {{"Last-Modified", L},
                          {"Content-Type", kText},
                          {"Accept-Ranges", "bytes"},
                          {"Content-Length", "100"},
                          {"Content-Range", std::nullopt}};
  // 304 and 412 replies keep Last-Modified but carry no type, length or Accept-Ranges.
  const Expected bare = {{"Last-Modified", L},
                         {"Content-Type", std::nullopt},
                         {"Content-Length", std::nullopt},
                         {"Accept-Ranges", std::nullopt}};
  auto one_range = [&](const char* range, const char* length) {
    return Expected{{"Last-Modified", L},
                    {"Content-Type", kText},
                    {"Accept-Ranges", "bytes"},
                    {"Content-Range", range},
                    {"Content-Length", length}};
  };
  const Expected no_overlap = {
      {"Last-Modified", std::nullopt}, {"Content-Type", kText}, {"Content-Range", "bytes */100"}};
  const Expected invalid = {
      {"Last-Modified", std::nullopt}, {"Content-Type", kText}, {"Content-Range", std::nullopt}};
  const Expected multipart = {
      {"Last-Modified", L}, {"Accept-Ranges", "bytes"}, {"Content-Range", std::nullopt}};

  struct Case {
    Headers request;
    int status;
    Expected headers;
    std::string body;           // for multipart replies: unused, see parts
    std::vector<Part> parts{};  // non-empty for multipart replies
  };
  // Ranges past the end are clipped: 90-200 gives 10 bytes, and -500 gives the whole file but
  // still 206. Ranges that miss are dropped, so 100-,0-4 leaves a single part. The overlap 416
  // comes when none remain, including 200-abc, whose start lies past the end. Two full copies, 200
  // bytes in all against 100, get a plain 200, while overlapping ranges totalling 30 stay
  // multipart.
  const std::string overlap_msg = "invalid range: failed to overlap\n";
  const std::string invalid_msg = "invalid range\n";
  // When present, If-Match decides and If-Unmodified-Since is not consulted, and If-None-Match
  // does the same to If-Modified-Since. A failed If-Match answers 412 before If-None-Match is
  // looked at, and every condition is settled before Range. Dates that fail to parse are ignored.
  const Case cases[] = {
      {{}, 200, whole, content},
      {{{"If-Match", "*"}}, 200, whole, content},
      {{{"If-Match", "\"v1\""}}, 412, bare, ""},
      {{{"If-Match", "no tag"}}, 412, bare, ""},
      {{{"If-Match", "\"v1\", *"}}, 200, whole, content},
      {{{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200, whole, content},
      {{{"If-Unmodified-Since", L}}, 200, whole, content},
      {{{"If-Unmodified-Since", before}}, 412, bare, ""},
      {{{"If-Unmodified-Since", "yesterday"}}, 200, whole, content},
      {{{"If-None-Match", "*"}}, 304, bare, ""},
      {{{"If-None-Match", "\"v1\""}, {"If-Modified-Since", L}}, 200, whole, content},
      {{{"If-None-Match", "no tag"}}, 200, whole, content},
      // Only the first field line of a name counts.
      {{{"If-None-Match", "\"v1\""}, {"If-None-Match", "*"}}, 200, whole, content},
      {{{"If-Modified-Since", L}}, 304, bare, ""},
      {{{"If-Modified-Since", later}}, 304, bare, ""},
      {{{"If-Modified-Since", before}}, 200, whole, content},
      {{{"If-Modified-Since", "yesterday"}}, 200, whole, content},
      {{{"If-Match", "\"v1\""}, {"If-None-Match", "*"}}, 412, bare, ""},
      {{{"If-None-Match", "*"}, {"Range", "bytes=0-4"}}, 304, bare, ""},
      {{{"Range", "bytes=0-4"}}, 206, one_range("bytes 0-4/100", "5"), bytes(0, 5)},
      {{{"Range", "bytes=95-"}}, 206, one_range("bytes 95-99/100", "5"), bytes(95, 5)},
      {{{"Range", "bytes=-5"}}, 206, one_range("bytes 95-99/100", "5"), bytes(95, 5)},
      {{{"Range", "bytes=-500"}}, 206, one_range("bytes 0-99/100", "100"), content},
      {{{"Range", "bytes=90-200"}}, 206, one_range("bytes 90-99/100", "10"), bytes(90, 10)},
      {{{"Range", "bytes= 0 - 4"}}, 206, one_range("bytes 0-4/100", "5"), bytes(0, 5)},
      {{{"Range", "bytes=100-"}}, 416, no_overlap, overlap_msg},
      {{{"Range", "bytes=-0"}}, 416, no_overlap, overlap_msg},
      {{{"Range", "bytes=100-,0-4"}}, 206, one_range("bytes 0-4/100", "5"), bytes(0, 5)},
      {{{"Range", "bytes=200-abc"}}, 416, no_overlap, overlap_msg},
      {{{"Range", "bytes=0-4,10-14"}},
       206,
       multipart,
       "",
       {part("bytes 0-4/100", 0, 5), part("bytes 10-14/100", 10, 5)}},
      {{{"Range", "bytes=0-99,0-99"}}, 200, whole, content},
      {{{"Range", "bytes=0-49,50-99"}},
       206,
       multipart,
       "",
       {part("bytes 0-49/100", 0, 50), part("bytes 50-99/100", 50, 50)}},
      // Parts keep the request's order, overlaps included.
      {{{"Range", "bytes=50-59,0-9,5-14"}},
       206,
       multipart,
       "",
       {part("bytes 50-59/100", 50, 10), part("bytes 0-9/100", 0, 10),
        part("bytes 5-14/100", 5, 10)}},
      {{{"Range", "bytes=5-2"}}, 416, invalid, invalid_msg},
      {{{"Range", "items=0-4"}}, 416, invalid, invalid_msg},
      {{{"Range", "bytes=abc"}}, 416, invalid, invalid_msg},
      {{{"Range", "bytes=,,"}}, 200, whole, content},
      {{{"Range", "bytes=0-4"}, {"If-Range", L}},
       206,
       one_range("bytes 0-4/100", "5"),
       bytes(0, 5)},
      {{{"Range", "bytes=0-4"}, {"If-Range", before}}, 200, whole, content},
      {{{"Range", "bytes=0-4"}, {"If-Range", "\"v1\""}}, 200, whole, content},
      {{{"Range", "bytes=0-4"}, {"If-Range", "yesterday"}}, 200, whole, content},
      // A range set aside by If-Range is never parsed, so it cannot fail.
      {{{"Range", "bytes=5-2"}, {"If-Range", "\"v1\""}}, 200, whole, content},
      {{{"If-Range", L}}, 200, whole, content},
  };

  for (const Case& c : cases) {
    std::string label;
    for (const auto& [name, value] : c.request) label += name + ": " + value + "; ";
    SCOPED_TRACE(label);
    RecordingWriter w = serve("notes", content, mod_time, c.request);
    EXPECT_EQ(w.status, c.status);
    expect_headers(w.sent_header, c.headers);
    if (c.parts.empty()) {
      EXPECT_EQ(w.body, c.body);
      continue;
    }
    // The boundary differs on every reply, so parts are compared after parsing the body.
    // Content-Length must still equal the recorded body size.
    const std::string boundary = boundary_of(w);
    ASSERT_FALSE(boundary.empty()) << w.sent_header.get("Content-Type");
    EXPECT_EQ(w.sent_header.get("Content-Length"), std::to_string(w.body.size()));
    EXPECT_EQ(test_support::read_multipart(w.body, boundary), c.parts);
  }
}

// With a 60-character boundary the body is 356 bytes. The first part takes 142: a 64-byte
// delimiter line, 30 and 41 bytes of headers, a blank line and 5 bytes. The second takes 146,
// since its delimiter starts with CRLF and its Content-Range is two characters longer. The closing
// CRLF, delimiter and trailing "--" CRLF add 68.
TEST_F(FileResponseTest, TwoRangeBodyIsExactlyFramedAndDeclared) {
  std::string content(100, 'x');
  RecordingWriter w = serve("notes", content, {1700000000, 0}, {{"Range", "bytes=0-4,10-14"}});
  ASSERT_EQ(w.status, 206);
  const std::string b = boundary_of(w);
  const std::string expected = "--" + b +
                               "\r\n"
                               "Content-Range: bytes 0-4/100\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n"
                               "\r\n"
                               "xxxxx"
                               "\r\n--" +
                               b +
                               "\r\n"
                               "Content-Range: bytes 10-14/100\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n"
                               "\r\n"
                               "xxxxx"
                               "\r\n--" +
                               b + "--\r\n";
  EXPECT_EQ(w.body, expected);
  EXPECT_EQ(w.body.size(), 356u);
  EXPECT_EQ(w.sent_header.get("Content-Length"), "356");
}

// Two identical requests must get different boundaries, each 60 lowercase hex characters, so the
// boundary cannot be derived from the request or the file.
TEST_F(FileResponseTest, EveryMultipartReplyDrawsItsOwnHexBoundary) {
  const std::string content(100, 'x');
  const Headers range = {{"Range", "bytes=0-4,10-14"}};
  const std::string a = boundary_of(serve("notes", content, {1700000000, 0}, range));
  const std::string b = boundary_of(serve("notes", content, {1700000000, 0}, range));
  for (const std::string& boundary : {a, b}) {
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
  }
  EXPECT_NE(a, b);
}

// No byte of an empty file can satisfy a range, yet these requests get a plain 200 with length 0
// instead of a 416.
TEST_F(FileResponseTest, EmptyScriptIgnoresRanges) {
  for (const char* range : {"bytes=0-", "bytes=-5"}) {
    SCOPED_TRACE(range);
    RecordingWriter w = serve("empty", "", {1700000000, 0}, {{"Range", range}});
    EXPECT_EQ(w.status, 200);
    expect_headers(w.sent_header, {{"Content-Length", "0"}, {"Content-Range", std::nullopt}});
    EXPECT_EQ(w.body, "");
  }
}

// An epoch time says nothing about the file: no Last-Modified and no date
// conditions, yet If-Range still compares it like any other time.
TEST_F(FileResponseTest, EpochModificationTime) {
  const std::string content(100, 'x');
  struct Case {
    Headers request;
    int status;
  };
  // An If-Unmodified-Since a second before the epoch still gets 200, so date conditions are
  // skipped. The three If-Range dates are the three HTTP-date formats for the epoch and match; one
  // second later does not.
  const Case cases[] = {
      {{}, 200},
      {{{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
      {{{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
      {{{"If-Unmodified-Since", "Wed, 31 Dec 1969 23:59:59 GMT"}}, 200},
      {{{"Range", "bytes=0-4"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 206},
      {{{"Range", "bytes=0-4"}, {"If-Range", "Thursday, 01-Jan-70 00:00:00 GMT"}}, 206},
      {{{"Range", "bytes=0-4"}, {"If-Range", "Thu Jan  1 00:00:00 1970"}}, 206},
      {{{"Range", "bytes=0-4"}, {"If-Range", "Thu, 01 Jan 1970 00:00:01 GMT"}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.empty() ? "" : c.request.back().second);
    RecordingWriter w = serve("notes", content, {0, 0}, c.request);
    EXPECT_EQ(w.status, c.status);
    EXPECT_FALSE(w.sent_header.has("Last-Modified"));
  }
}

// Wraps a real file and fails chosen operations, to reach the failure
// replies that a regular file never gives.
class FaultyFile : public http::SeekableFile {
 public:
  explicit FaultyFile(common::FileRef file) : inner_(std::move(file)) {}

  std::int64_t read(char* buf, std::size_t size) override { return inner_.read(buf, size); }
  bool seek(std::int64_t offset) override {
    if (fail_seek_to && *fail_seek_to == offset) return false;
    return inner_.seek(offset);
  }
  std::optional<std::int64_t> seek_end() override {
    if (fail_seek_end) return std::nullopt;
    if (size_override) return size_override;
    return inner_.seek_end();
  }
  // Fixed text, so a reply can be seen to quote last_error rather than a built-in message.
  std::string last_error() const override { return "medium went away"; }
  common::FileRef share() const override { return inner_.share(); }

  // Offset at which seek fails; nullopt lets every seek through.
  std::optional<std::int64_t> fail_seek_to;
  bool fail_seek_end = false;
  // When set, seek_end reports this size without touching the inner file.
  std::optional<std::int64_t> size_override;

 private:
  http::SeekableOpenFile inner_;
};

// Each case fails one step in serving order. A sniffed name rewinds to 0 after reading its start,
// the size is measured with seek_end and the file rewound to 0, and a single range seeks to its
// start. Positioning failures give 500 with a fixed message, and a negative size gets its own
// message. A failed range seek answers 416 with the file's error text. None of these replies
// advertise ranges or a modification time.
TEST_F(FileResponseTest, PositioningFailuresEndInFileErrors) {
  struct Case {
    const char* label;
    std::string name;  // "notes" is sniffed, "app.js" is not
    std::optional<std::int64_t> fail_seek_to;
    bool fail_seek_end;
    std::optional<std::int64_t> size_override;
    Headers request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"rewind after sniffing", "notes", 0, false, {}, {}, 500, "seeker can't seek\n"},
      {"seek to the end", "app.js", {}, true, {}, {}, 500, "seeker can't seek\n"},
      {"rewind after measuring", "app.js", 0, false, {}, {}, 500, "seeker can't seek\n"},
      {"negative size", "app.js", {}, false, -1, {}, 500, "negative content size computed\n"},
      {"start of a single range",
       "app.js",
       10,
       false,
       {},
       {{"Range", "bytes=10-14"}},
       416,
       "medium went away\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FaultyFile file(test_support::file_of(std::string(100, 'x')));
    file.fail_seek_to = c.fail_seek_to;
    file.fail_seek_end = c.fail_seek_end;
    file.size_override = c.size_override;
    RecordingWriter w;
    http::DateText dates;
    http::send_file_response(w, get(c.request), c.name, {1700000000, 0}, file, dates);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    expect_headers(w.sent_header, {{"Last-Modified", std::nullopt},
                                   {"Content-Type", kText},
                                   {"Content-Range", std::nullopt},
                                   {"Accept-Ranges", std::nullopt}});
  }
}

// A folder handle fails at its first positioning step, whether or not its name would be sniffed,
// so both names end in the same 500.
TEST_F(FileResponseTest, NonRegularHandleCannotBePositioned) {
  // A folder, as the script handler opens one for "/scripts/.".
  const common::OpenResult opened = common::open_file(dir_.path());
  ASSERT_TRUE(opened.file);
  ASSERT_FALSE(opened.file->info().regular);
  for (const char* name : {".", "lib.js"}) {
    SCOPED_TRACE(name);
    http::SeekableOpenFile folder(opened.file);
    RecordingWriter w;
    http::DateText dates;
    http::send_file_response(w, get({}), name, {1700000000, 0}, folder, dates);
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "seeker can't seek\n");
  }
}

}  // namespace
