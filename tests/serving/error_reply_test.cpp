/*
 * Checks the plain-text error reply. send_error_reply sets the status and writes the message plus
 * a line feed in one body write. Its only headers are a UTF-8 plain-text Content-Type and nosniff.
 * send_not_found gives the same reply with a fixed message. values_of turns an absent header into
 * an empty list, so comparisons stay simple.
 */
#include "serving/error_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/request.h"
#include "support/recording_writer.h"
#include "support/wire_headers.h"

namespace {

using test_support::RecordingWriter;
using Values = std::vector<std::string>;

Values values_of(const http::HeaderMap& h, std::string_view name) {
  return test_support::header_values(h, name).value_or(Values{});
}

TEST(ErrorReply, SendsStatusPlainTextHeadersAndMessageWithLineFeed) {
  struct Case {
    std::string message;
    int status;
    std::string body;
  };
  // An empty message still yields a line feed, and one already ending in a line feed gets a
  // second, so the line feed is appended without looking at the message.
  const Case cases[] = {
      {"不支持的方法", 405, "不支持的方法\n"},
      {"无法获取文件信息", 500, "无法获取文件信息\n"},
      {"", 404, "\n"},
      {"line\n", 500, "line\n\n"},
      {"<b>&</b>", 500, "<b>&</b>\n"},  // sent as is, never escaped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RecordingWriter w;
    http::send_error_reply(w, c.message, c.status);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.body_writes, 1);
    EXPECT_EQ(values_of(w.sent_header, "Content-Type"), Values{"text/plain; charset=utf-8"});
    EXPECT_EQ(values_of(w.sent_header, "X-Content-Type-Options"), Values{"nosniff"});
    EXPECT_EQ(test_support::header_name_count(w.sent_header), 2u);
  }
}

// Every spelling of Content-Length is removed. Content-Type and X-Content-Type-Options, in any
// spelling, are replaced by a single value each. Unrelated headers such as Content-Encoding and
// X-Trace survive with all their values in order.
TEST(ErrorReply, ReplacesCallersLengthAndTypeButKeepsOtherHeaders) {
  RecordingWriter w;
  http::HeaderMap& h = w.header_map();
  h.add("content-length", "999");
  h.add("Content-Length", "5");
  h.add("CONTENT-TYPE", "text/html");
  h.add("Content-Type", "image/png");
  h.add("x-content-type-options", "other");
  h.add("Content-Encoding", "gzip");
  h.add("X-Trace", "a");
  h.add("X-Trace", "b");

  http::send_error_reply(w, "脚本未找到", 404);

  EXPECT_FALSE(w.sent_header.has("Content-Length"));
  EXPECT_EQ(values_of(w.sent_header, "Content-Type"), Values{"text/plain; charset=utf-8"});
  EXPECT_EQ(values_of(w.sent_header, "X-Content-Type-Options"), Values{"nosniff"});
  EXPECT_EQ(values_of(w.sent_header, "Content-Encoding"), Values{"gzip"});
  EXPECT_EQ(values_of(w.sent_header, "X-Trace"), (Values{"a", "b"}));
  EXPECT_EQ(w.body, "脚本未找到\n");
}

// Method and path play no part; the body is always the fixed 404 text.
TEST(ErrorReply, NotFoundIgnoresTheRequest) {
  http::Request req;
  req.method = "POST";
  req.target = req.raw_path = req.path = "/anything";
  RecordingWriter w;
  http::send_not_found(w, req);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.sent_header.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_header.get("X-Content-Type-Options"), "nosniff");
}

}  // namespace
