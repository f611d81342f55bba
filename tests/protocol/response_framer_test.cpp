// The response framer without a connection: what it hands to the sink, and
// what becomes of the connection.

#include "protocol/response_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/request.h"

namespace {

using http::Discarded;
using http::Fate;
using http::ResponseFramer;

// Keeps the reply's bytes in order; slots show as "<slot>" until filled.
class StringSink final : public http::ReplySink {
 public:
  void append(std::string_view b) override { parts_.emplace_back(b); }
  void append_file(const common::FileRef&, std::int64_t, std::int64_t length) override {
    parts_.push_back("<file " + std::to_string(length) + ">");
  }
  void append_source(std::unique_ptr<http::BodySource>, std::int64_t length) override {
    parts_.push_back("<source " + std::to_string(length) + ">");
  }
  std::size_t reserve_slot() override {
    parts_.push_back("<slot>");
    return parts_.size() - 1;
  }
  void fill_slot(std::size_t slot, std::string_view b) override { parts_[slot] = b; }

  std::string text() const {
    std::string out;
    for (const std::string& p : parts_) out += p;
    return out;
  }

 private:
  std::vector<std::string> parts_;
};

// Body bytes that have arrived: `buffered` now, the rest later.
class FakeDiscarder final : public http::BodyDiscarder {
 public:
  std::int64_t buffered = 0;
  bool ends_after_buffered = false;
  Discarded discard_buffered(std::int64_t limit) override {
    Discarded d;
    d.read = std::min(buffered, limit);
    buffered -= d.read;
    if (d.read < limit) {
      d.end = ends_after_buffered;
      d.need_more = !ends_after_buffered;
    }
    return d;
  }
};

http::Request post_with_body(std::int64_t length) {
  http::Request req;
  req.method = "POST";
  req.proto = "HTTP/1.1";
  req.content_length = length;
  req.body.decoder.reset_fixed(length);
  return req;
}

// The go-ahead goes out once, at the first read of the body, whether or not
// its bytes are already at hand, and never once the reply has started.
TEST(ResponseFramer, ContinueGoesOutOnceAtTheFirstRead) {
  struct Case {
    const char* name;
    bool arm;
    int status_first;  // 0: none
    bool body_first;
    int reads;
    std::size_t continues;  // "100 Continue" lines in all, the handler's own included
  };
  const Case cases[] = {
      {"armed, read twice", true, 0, false, 2, 1},   {"not armed", false, 0, false, 1, 0},
      {"status 200 first", true, 200, false, 1, 0},  {"interim 103 first", true, 103, false, 1, 1},
      {"interim 100 first", true, 100, false, 1, 1}, {"body first", true, 0, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req = post_with_body(10);
    StringSink sink;
    FakeDiscarder discarder;
    http::FramerStorage storage;
    http::DateText dates;
    ResponseFramer w(req, sink, discarder, storage, dates);
    if (c.arm) w.arm_continue();
    if (c.status_first) w.write_status(c.status_first);
    if (c.body_first) w.write_body("x");
    for (int i = 0; i < c.reads; ++i) w.body_read_starting();
    const std::string text = sink.text();
    std::size_t count = 0;
    for (std::size_t at = 0;
         (at = text.find("HTTP/1.1 100 Continue\r\n\r\n", at)) != std::string::npos; ++at)
      ++count;
    EXPECT_EQ(count, c.continues) << text;
  }
}

// A small unread body that has not all come yet: the head waits in its slot
// until the body is read, then says the connection stays.
TEST(ResponseFramer, TheHeadWaitsForTheUnreadBody) {
  http::Request req = post_with_body(1000);
  StringSink sink;
  FakeDiscarder discarder;
  discarder.buffered = 400;
  http::FramerStorage storage;
  http::DateText dates;
  ResponseFramer w(req, sink, discarder, storage, dates);
  w.header_map().set("Content-Type", "text/plain");
  w.write_status(200);
  w.write_body(std::string(3000, 'b'));  // the first block goes down: the head is due
  EXPECT_EQ(sink.text().substr(0, 6), "<slot>");
  w.finish();
  EXPECT_EQ(w.discard_wanted(), ResponseFramer::kUnreadBodyLimit + 1 - 400);
  discarder.buffered = 600;
  discarder.ends_after_buffered = true;
  w.discarded(discarder.discard_buffered(w.discard_wanted()));
  EXPECT_EQ(w.discard_wanted(), 0);
  EXPECT_EQ(w.fate(), Fate::keep);
  const std::string text = sink.text();
  EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: ", 0), 0u) << text;
  EXPECT_NE(text.find("Transfer-Encoding: chunked\r\n\r\nbb8\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Connection"), std::string::npos);
}

// More unread body than is worth reading: the reply says close and the
// connection is half-closed first.
TEST(ResponseFramer, AnUnreadBodyOverTheLimitClosesTheConnection) {
  http::Request req = post_with_body(ResponseFramer::kUnreadBodyLimit * 2);
  StringSink sink;
  FakeDiscarder discarder;
  http::FramerStorage storage;
  http::DateText dates;
  ResponseFramer w(req, sink, discarder, storage, dates);
  w.write_status(204);
  w.finish();
  EXPECT_EQ(w.discard_wanted(), 0);
  EXPECT_EQ(w.fate(), Fate::linger);
  EXPECT_NE(sink.text().find("\r\nConnection: close\r\n"), std::string::npos);
}

// Giving up on an unread body says "Connection: close" as the head's last
// line in every version, also where the request asked for keep-alive; a body
// small enough to drop keeps the connection and its keep-alive.
TEST(ResponseFramer, GivingUpOnTheBodySaysCloseInEveryVersion) {
  struct Case {
    const char* name;
    const char* method;
    const char* proto;
    bool keep_alive;
    std::int64_t content_length;
    std::int64_t buffered;  // body bytes already at hand
    int status;
    std::string body;        // written with a declared length
    const char* connection;  // the last line of the head, "" for none
    Fate after;
  };
  const std::string no_method = "不支持的方法\n";
  const Case cases[] = {
      {"1.0 keep-alive, 405, body not sent", "POST", "HTTP/1.0", true, 1000000, 0, 405, no_method,
       "Connection: close", Fate::linger},
      {"1.0 keep-alive, 405, body sent", "POST", "HTTP/1.0", true, 1000000, 1000000, 405, no_method,
       "Connection: close", Fate::linger},
      {"1.0 keep-alive, HEAD 404", "HEAD", "HTTP/1.0", true, 262144, 0, 404, "404 page not found\n",
       "Connection: close", Fate::linger},
      {"1.0 keep-alive, 304", "GET", "HTTP/1.0", true, 262144, 262144, 304, "", "Connection: close",
       Fate::linger},
      // Closing anyway: nothing is given up and a 1.0 close needs no word.
      {"1.0 without keep-alive, 405", "POST", "HTTP/1.0", false, 1000000, 0, 405, no_method, "",
       Fate::close},
      {"1.1, 405", "POST", "HTTP/1.1", false, 1000000, 0, 405, no_method, "Connection: close",
       Fate::linger},
      {"1.0 keep-alive, small body dropped", "POST", "HTTP/1.0", true, 10, 10, 405, no_method,
       "Connection: keep-alive", Fate::keep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req = post_with_body(c.content_length);
    req.method = c.method;
    req.proto = c.proto;
    req.proto_minor = std::string_view(c.proto) == "HTTP/1.0" ? 0 : 1;
    req.wish.lists_keep_alive = req.wish.first_holds_keep_alive = c.keep_alive;
    StringSink sink;
    FakeDiscarder discarder;
    discarder.buffered = c.buffered;
    discarder.ends_after_buffered = c.buffered == c.content_length;
    http::FramerStorage storage;
    http::DateText dates;
    {
      ResponseFramer w(req, sink, discarder, storage, dates);
      w.header_map().set("Content-Type", "text/plain; charset=utf-8");
      if (c.status != 304) w.header_map().set("Content-Length", std::to_string(c.body.size()));
      w.write_status(c.status);
      if (c.status != 304) w.write_body(c.body);
      w.finish();
      while (w.discard_wanted() > 0) w.discarded(discarder.discard_buffered(w.discard_wanted()));
      EXPECT_EQ(w.fate(), c.after);
    }
    const std::string text = sink.text();
    const std::size_t end = text.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << text;
    const std::string head = text.substr(0, end);
    const std::string last = head.substr(head.rfind("\r\n") + 2);
    if (*c.connection == '\0')
      EXPECT_EQ(head.find("Connection"), std::string::npos) << text;
    else
      EXPECT_EQ(last, c.connection) << text;
    EXPECT_EQ(head.find("Connection"), head.rfind("Connection")) << "one Connection line: " << text;
  }
}

}  // namespace
