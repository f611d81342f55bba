// Connection handling over real loopback sockets, with a test handler.

#include "io/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/open_file.h"
#include "protocol/request.h"
#include "support/test_server.h"

namespace {

using test_support::Client;
using test_support::exchange;
using test_support::Reply;
using test_support::TestServer;

// Answers by path, so each test picks its behaviour with the target.
void test_handler(http::ResponseWriter& w, http::Request& req, http::LoopContext&) {
  const std::string p(req.path);
  if (p == "/text") {
    w.header_map().set("Content-Type", "text/plain");
    w.write_body("hello");
  } else if (p.rfind("/bytes/", 0) == 0) {
    std::size_t n = std::strtoul(p.c_str() + 7, nullptr, 10);
    w.header_map().set("Content-Type", "application/octet-stream");
    w.write_body(std::string(n, 'x'));
  } else if (p == "/order") {
    w.header_map().set("Zeta", "z");
    w.header_map().set("content-type", "text/plain");
    w.header_map().add("Alpha", "a1");
    w.header_map().add("Alpha", "a2\r\nInjected: yes");
    w.write_body("ok");
  } else if (p == "/304") {
    w.header_map().set("Content-Type", "text/plain");
    w.header_map().set("Content-Length", "5");
    w.header_map().set("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
    w.write_status(304);
  } else if (p == "/throw") {
    w.write_body("partial");
    throw std::runtime_error("boom");
  } else if (p == "/abort") {
    throw http::AbortHandler{};
  } else if (p == "/badstatus") {
    w.write_status(1000);
  } else if (p == "/read-body") {
    std::string body;
    char buf[1024];
    long n;
    while ((n = req.body.read(buf, sizeof buf)) > 0) body.append(buf, static_cast<std::size_t>(n));
    w.header_map().set("Content-Type", "text/plain");
    w.write_body("got " + std::to_string(body.size()));
  } else if (p == "/late-header") {
    w.header_map().set("Content-Type", "text/plain");
    w.write_status(200);
    w.header_map().set("X-Late", "1");
    w.write_body("x");
  } else if (p == "/too-long") {
    w.header_map().set("Content-Length", "3");
    w.write_status(200);
    if (w.write_body("abcd").ok()) w.write_body("not refused");
  } else {
    w.header_map().set("Content-Type", "text/plain");
    w.write_status(404);
    w.write_body("missing");
  }
}

// Only /read-body reads its body; the connection collects it first.
std::int64_t test_body_wanted(const http::Request& req) {
  return req.path == "/read-body" ? 1 << 20 : 0;
}

class ServerTest : public ::testing::Test {
 protected:
  TestServer server{test_handler, test_body_wanted};
  int port() const { return server.port(); }
};

// Stopping a server must end it however soon after its start it comes: on
// hosts whose accepts are posted in advance, an interrupt may come before
// any is posted.
TEST(ServerStop, AServerStoppedAsSoonAsItStartsEnds) {
  for (int i = 0; i < 20; ++i) {
    TestServer quick{test_handler, test_body_wanted};
    EXPECT_GT(quick.port(), 0);
  }
}

TEST_F(ServerTest, RawRejectionsAreExactAndClose) {
  struct Case {
    std::string request;
    std::string reply;
    std::size_t length;
  };
  const std::string h = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {"GET /scripts/a.js HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header" + h +
           "400 Bad Request: missing required Host header",
       163},
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented" + h + "Unsupported transfer encoding", 121},
      {"GET /x HTTP/2.0\r\nHost: a\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + h +
           "505 HTTP Version Not Supported: unsupported protocol version",
       0},
      {"GET /x HTTP/1.1\r\nHost: a b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: malformed Host header" + h +
           "400 Bad Request: malformed Host header",
       0},
      {"GET /x HTTP/1.1\r\nHost: a\r\nBad Name: v\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header name" + h + "400 Bad Request: invalid header name",
       0},
      {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + h + "400 Bad Request", 103},
  };
  for (const Case& c : cases) {
    Client client(port());
    client.send(c.request);
    std::string got = client.read_all();
    EXPECT_EQ(got, c.reply) << c.request;
    if (c.length != 0) {
      EXPECT_EQ(got.size(), c.length) << c.request;
    }
  }
}

// A client that says nothing for a while after connecting is still taken on
// and served; one that closes without a word gets nothing back.
TEST_F(ServerTest, AClientSilentAfterConnectingIsStillServed) {
  Client silent(port());
  Client closing(port());
  closing.shutdown_write();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  silent.send("GET /text HTTP/1.1\r\nHost: a\r\n\r\n");
  auto r = silent.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_TRUE(closing.closed_by_peer());
}

TEST_F(ServerTest, UnterminatedRequestLineThenHalfCloseIsBadRequest) {
  Client client(port());
  client.send("GET /x");
  client.shutdown_write();
  std::string got = client.read_all();
  EXPECT_EQ(got.size(), 103u);
  EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
}

// The last bytes of a request and the end of the connection often arrive
// together on a connection the server already waits on: the end must still
// be seen, though no further event announces it.
TEST_F(ServerTest, BytesAndTheEndArrivingTogetherAreBothSeen) {
  for (int i = 0; i < 20; ++i) {
    Client client(port());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the server waits on it now
    client.send("GET /x");
    client.shutdown_write();
    std::string got = client.read_all(std::chrono::seconds(5));
    ASSERT_EQ(got.size(), 103u) << "round " << i;
    EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
  }
}

TEST_F(ServerTest, SilentCloseWithoutBytes) {
  Client client(port());
  client.shutdown_write();
  EXPECT_EQ(client.read_all(), "");
  EXPECT_TRUE(server.log_lines().empty());
}

TEST_F(ServerTest, HeadTooLargeGets431) {
  Client client(port());
  std::string big = "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(1100 * 1024, 'a') + "\r\n\r\n";
  client.send(big);
  std::string got = client.read_all();
  ASSERT_EQ(got.size(), 143u);
  EXPECT_EQ(got,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
}

TEST_F(ServerTest, Http10WithoutHostIsServedAndClosed) {
  Client client(port());
  client.send("GET /text HTTP/1.0\r\n\r\n");
  auto r = client.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.0 200 OK");
  EXPECT_FALSE(r->header("Connection"));
  EXPECT_EQ(r->body, "hello");
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(ServerTest, Http10KeepAliveStaysOpen) {
  Client client(port());
  for (int i = 0; i < 2; ++i) {
    client.send("GET /text HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = client.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header_names().back(), "Connection");
    EXPECT_EQ(r->header("Connection"), "keep-alive");
    EXPECT_EQ(r->body, "hello");
  }
}

TEST_F(ServerTest, Http11CloseIsHonoured) {
  Client client(port());
  client.send("GET /text HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\n");
  auto r = client.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(client.closed_by_peer());
}

// An idle kept connection gives memory back after a second and must still
// wait without limit; a head that pauses mid-way must not be cut either.
TEST_F(ServerTest, PausesLongerThanTheIdleTrimKeepTheConnection) {
  Client client(port());
  client.send("GET /text HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(client.read_reply());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  client.send("GET /text HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  client.send("st: a\r\n\r\n");
  auto r = client.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, PipelinedRequestsAnsweredInOrder) {
  Client client(port());
  client.send(
      "GET /bytes/1 HTTP/1.1\r\nHost: a\r\n\r\nGET /bytes/2 HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /bytes/3 HTTP/1.1\r\nHost: a\r\n\r\n");
  for (std::size_t n = 1; n <= 3; ++n) {
    auto r = client.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::string(n, 'x'));
  }
}

// A client that sends its requests and then closes its side still gets
// every reply: replies gathered for one write are not lost to the end.
TEST_F(ServerTest, PipelinedRequestsThenHalfCloseGetEveryReply) {
  Client client(port());
  std::string requests;
  for (int i = 1; i <= 20; ++i)
    requests += "GET /bytes/" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  client.send(requests);
  client.shutdown_write();
  for (std::size_t n = 1; n <= 20; ++n) {
    auto r = client.read_reply();
    ASSERT_TRUE(r) << "reply " << n;
    EXPECT_EQ(r->body, std::string(n, 'x'));
  }
  EXPECT_TRUE(client.closed_by_peer());
}

// Connections never wait for one another: one stuck inside its head and one
// whose reader has stopped leave a third served at once.
TEST_F(ServerTest, AStalledConnectionHoldsUpNoOther) {
  Client slow_head(port());
  slow_head.send("GET /text HTTP/1.1\r\nHo");
  Client not_reading(port());
  std::string many;
  for (int i = 0; i < 200; ++i) many += "GET /bytes/60000 HTTP/1.1\r\nHost: a\r\n\r\n";
  not_reading.send(many);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto r = exchange(port(), "GET /text HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  // Both are still served once they go on.
  slow_head.send("st: a\r\n\r\n");
  auto late = slow_head.read_reply();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "hello");
  for (int i = 0; i < 200; ++i) {
    auto big = not_reading.read_reply();
    ASSERT_TRUE(big) << "reply " << i;
    ASSERT_EQ(big->body.size(), 60000u);
  }
}

// Waiting for room to send is asked for only once a send finds the socket
// full: a kept connection that has so far waited only for requests still
// gets the rest of a reply larger than its socket takes at once, after a
// pause in reading, and answers its next request.
TEST_F(ServerTest, ARequestAfterAWaitStillGetsAReplyThatFillsTheSocket) {
  Client c(port());
  c.send("GET /text HTTP/1.1\r\nHost: a\r\n\r\n");
  auto first = c.read_reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "hello");
  // The connection is idle now, waiting for its next request.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.send("GET /bytes/8000000 HTTP/1.1\r\nHost: a\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto big = c.read_reply();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body, std::string(8000000, 'x'));
  c.send("GET /text HTTP/1.1\r\nHost: a\r\n\r\n");
  auto last = c.read_reply();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "hello");
}

// Busy connections take turns: each reads and sends a bounded amount before
// the others go on, and comes back in the next pass; connections that vanish
// in the middle of their turns leave the others unharmed.
TEST_F(ServerTest, BusyConnectionsTakeTurnsAndVanishSafely) {
  std::string burst;
  for (int i = 0; i < 20; ++i) burst += "GET /bytes/300000 HTTP/1.1\r\nHost: a\r\n\r\n";
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 16; ++i) {
      clients.push_back(std::make_unique<Client>(port()));
      clients.back()->send(burst);
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = *clients[i];
      const int replies = i % 2 == 0 ? 20 : 1 + round;  // the odd ones vanish early
      for (int r = 0; r < replies; ++r) {
        auto reply = c.read_reply();
        ASSERT_TRUE(reply) << "client " << i << " reply " << r;
        ASSERT_EQ(reply->body.size(), 300000u);
      }
      if (i % 2 == 1) {
        c.reset_on_close();
        clients[i].reset();
      }
    }
  }
  auto r = exchange(port(), "GET /text HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, BodyFramingAroundTheBodyBuffer) {
  struct Case {
    const char* version;
    std::size_t size;
    bool chunked;
    bool closes;
  };
  for (Case c : {Case{"HTTP/1.1", 2048, false, false}, Case{"HTTP/1.1", 2049, true, false},
                 Case{"HTTP/1.0", 2048, false, true}, Case{"HTTP/1.0", 2049, false, true}}) {
    Client client(port());
    client.send(std::string("GET /bytes/") + std::to_string(c.size) + " " + c.version +
                "\r\nHost: a\r\n\r\n");
    auto r = client.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), c.size);
    if (c.chunked) {
      EXPECT_EQ(r->header("Transfer-Encoding"), "chunked");
      EXPECT_NE(r->raw.find("\r\n\r\n801\r\n"), std::string::npos);
      EXPECT_TRUE(r->raw.ends_with("\r\n0\r\n\r\n"));
    } else if (c.size == 2048) {
      EXPECT_EQ(r->header("Content-Length"), "2048");
    } else {
      EXPECT_FALSE(r->header("Content-Length"));
      EXPECT_FALSE(r->header("Transfer-Encoding"));
    }
    if (c.closes) {
      EXPECT_TRUE(client.closed_by_peer());
    }
  }
}

TEST_F(ServerTest, HeadRepliesCarryNoBody) {
  Client client(port());
  client.send("HEAD /text HTTP/1.1\r\nHost: a\r\n\r\nGET /text HTTP/1.1\r\nHost: a\r\n\r\n");
  auto head = client.read_reply(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "5");
  auto get = client.read_reply();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "hello");  // nothing of the HEAD body leaked in between
}

TEST_F(ServerTest, NotModifiedWithholdsBodyHeaders) {
  auto r = exchange(port(), "GET /304 HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 304);
  EXPECT_EQ(r->header_names(), (std::vector<std::string>{"Last-Modified", "Date"}));
}

TEST_F(ServerTest, HeadersInNameOrderThenServerHeaders) {
  auto r = exchange(port(), "GET /order HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header_names(), (std::vector<std::string>{"Alpha", "Alpha", "Content-Type", "Zeta",
                                                         "Date", "Content-Length"}));
  EXPECT_EQ(r->headers[1].second, "a2  Injected: yes");
  std::string date = *r->header("Date");
  EXPECT_EQ(date.size(), 29u);
  EXPECT_TRUE(date.ends_with(" GMT"));
}

TEST_F(ServerTest, HeaderChangesAfterStatusNeverReachTheClient) {
  auto r = exchange(port(), "GET /late-header HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->header("X-Late"));
}

TEST_F(ServerTest, WritePastDeclaredLengthIsRefusedAndCloses) {
  Client client(port());
  client.send("GET /too-long HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got = client.read_all();
  // "abcd" is refused whole; the head alone goes out and the connection closes.
  EXPECT_TRUE(got.ends_with(" GMT\r\n\r\n")) << got;
  EXPECT_NE(got.find("\r\nContent-Length: 3\r\n"), std::string::npos);
}

TEST_F(ServerTest, ExpectOtherThanContinueGets417) {
  Client client(port());
  client.send("GET /text HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n");
  auto r = client.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 417);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(r->header("Content-Length"), "0");
  EXPECT_TRUE(r->header("Date"));
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(ServerTest, ContinueIsSentOnlyWhenTheHandlerReads) {
  {
    Client client(port());
    client.send(
        "POST /read-body HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    auto interim = client.read_reply();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("abc");
    auto r = client.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "got 3");
  }
  {
    // The handler reads a body that came with the head: 100 first all the same.
    Client client(port());
    client.send(
        "POST /read-body HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n"
        "\r\nabc");
    auto interim = client.read_reply();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
    auto r = client.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "got 3");
  }
  {
    Client client(port());
    client.send(
        "POST /text HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    auto r = client.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Connection"), "close");
    client.send("abc");
    EXPECT_TRUE(client.closed_by_peer());
  }
}

TEST_F(ServerTest, GlobalOptions) {
  {
    Client client(port());
    client.send("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r = client.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header_names(), (std::vector<std::string>{"Content-Length", "Date"}));
    client.send("GET /text HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(client.read_reply());  // still open
  }
  {
    Client client(port());
    client.send(
        "OPTIONS * HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
    auto interim = client.read_reply();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    client.send("0123456789");
    auto r = client.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    client.send("GET /text HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(client.read_reply());
  }
  {
    // The body came in the same write as the head: the 100 still goes first.
    Client client(port());
    client.send(
        "OPTIONS * HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"
        "0123456789");
    auto interim = client.read_reply();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
    auto r = client.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    client.send("GET /text HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(client.read_reply());
  }
  {
    Client client(port());
    client.send("OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" +
                std::string(5000, 'b'));
    auto r = client.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header_names(),
              (std::vector<std::string>{"Connection", "Content-Length", "Date"}));
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(client.closed_by_peer());
  }
}

TEST_F(ServerTest, UnreadRequestBodies) {
  {
    Client client(port());
    client.send("POST /text HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" +
                std::string(100000, 'p'));
    auto r = client.read_reply();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->header("Connection"));
    client.send("GET /text HTTP/1.1\r\nHost: a\r\n\r\n");
    auto again = client.read_reply();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "hello");
  }
  {
    Client client(port());
    client.send("POST /text HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\n");
    auto r = client.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(client.closed_by_peer());
  }
}

TEST_F(ServerTest, HandlerFailureIsLoggedAndClosesTheConnection) {
  {
    Client client(port());
    client.send("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(client.read_all(), "");  // the partial body never left the body buffer
  }
  {
    Client client(port());
    client.send("GET /abort HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(client.read_all(), "");
  }
  {
    Client client(port());
    client.send("GET /badstatus HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(client.read_all(), "");
  }
  auto logs = server.log_lines();
  ASSERT_EQ(logs.size(), 2u);  // the abort leaves no trace
  EXPECT_EQ(logs[0].rfind("http: panic serving 127.0.0.1:", 0), 0u);
  EXPECT_NE(logs[0].find(": boom\n"), std::string::npos);
  EXPECT_TRUE(logs[0].ends_with("\n"));
  EXPECT_NE(logs[1].find("1000"), std::string::npos);
}

TEST(ServerBulkPath, FileBytesMatchWhatWriteBodyWouldSend) {
  test_support::TempFolder dir;
  const std::string path = dir / "f";
  std::string content;
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  dir.put("f", content);
  TestServer server([&](http::ResponseWriter& w, http::Request& req, http::LoopContext&) {
    const std::string query(req.raw_query);
    std::int64_t off = std::stoll(query.substr(0, query.find('-')));
    std::int64_t len = std::stoll(query.substr(query.find('-') + 1));
    common::FileRef file = common::open_file(path).file;
    w.header_map().set("Content-Length", std::to_string(len));
    w.write_status(200);
    w.write_body("");
    w.write_file(file, off, len);
  });
  Client client(server.port());
  for (auto [off, len] : {std::pair<int, int>{0, 10}, {5, 4000}, {100, 200000}, {0, 300000}}) {
    client.send("GET /f?" + std::to_string(off) + "-" + std::to_string(len) +
                " HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r = client.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body,
              content.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(len)));
  }
  // A file shorter than announced closes the connection after the short body.
  client.send("GET /f?299990-20 HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string rest = client.read_all();
  EXPECT_TRUE(rest.ends_with("\r\n\r\n" + content.substr(299990)));
}

// The failure classes are the host's: posix/accept_error_posix_test.cpp.
TEST(AcceptLoop, BackoffTexts) {
  std::vector<std::string> texts;
  std::chrono::milliseconds d{5};
  for (int i = 0; i < 10; ++i, d = std::min(d * 2, std::chrono::milliseconds(1000)))
    texts.push_back(http::backoff_text(d));
  EXPECT_EQ(texts, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms",
                                             "320ms", "640ms", "1s", "1s"}));
}

}  // namespace
