// Replays the inputs of fixed findings of the whole-connection fuzz target
// through its own driver, runs a few hand-made connections through it, and
// checks that its model of the replies catches broken ones.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/connection_driver.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string control(unsigned char flags, unsigned char buffer, unsigned char limit,
                    unsigned char repeat = 0) {
  return {static_cast<char>(fuzz::kControl), static_cast<char>(flags), static_cast<char>(buffer),
          static_cast<char>(limit), static_cast<char>(repeat)};
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class FuzzConnection : public ::testing::Test {
 protected:
  // One driver for all, as in the fuzz target: connections must not leave
  // anything behind that changes the next one.
  static fuzz::ConnectionDriver& driver() {
    static fuzz::ConnectionDriver d;
    return d;
  }
};

// The inputs of fixed findings, and the seeds that give host faults of
// every kind (fuzz/seeds).
TEST_F(FuzzConnection, FixedFindingsAndFaultSeedsKeepEveryInvariant) {
  const fs::path fuzz_dir =
      fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "fuzz";
  for (const fs::path& dir :
       {fuzz_dir / "regressions" / "fuzz_connection", fuzz_dir / "seeds" / "fuzz_connection"}) {
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().filename().string().starts_with("README"))
        continue;
      EXPECT_EQ(driver().check(read_file(entry.path())), "") << entry.path();
    }
  }
}

// Connections of each shape the input can ask for; each must pass the
// checks and get the replies it should, so that the driver is seen to
// really carry bytes both ways.
TEST_F(FuzzConnection, DriverCarriesWholeConnections) {
  const std::string get_a = "GET /scripts/a.js HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string get_big = "GET /scripts/big.txt HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string big = driver().files().at("/scripts/big.txt");
  const struct {
    std::string input;
    std::size_t replies;  // status lines in what came back
    bool ended;
    std::size_t received = 0;  // when not 0: exactly this many bytes came back
  } cases[] = {
      // Pipelined in one write, and the same cut into writes of one byte.
      {get_a + "GET /scripts/page.html HTTP/1.1\r\nHost: h\r\n\r\n" + get_big, 3, true},
      {control(0x10, 0, 0) + get_a + "HEAD /scripts/big.txt HTTP/1.1\r\nHost: h\r\n\r\n" + get_a, 3,
       true},
      // A keep-alive HTTP/1.0 request, then a range over small buffers.
      {control(0, 1, 0) + "GET /scripts/a.js HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" +
           "GET /scripts/big.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=0-9,100-\r\n\r\n",
       2, true},
      // The server's own OPTIONS reply reads the body after 100 Continue.
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"
       "\n--MARK--\nhello",
       2, true},
      // A body nobody reads is dropped, and the connection goes on.
      {"POST /scripts/a.js HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n" +
           get_a,
       2, true},
      // Rejected heads: no Host, then the generic 400 of a cut-off line.
      {"GET /scripts/a.js HTTP/1.1\r\n\r\n" + get_a, 1, true, 163},
      {"GET /scripts/a.js", 1, true, 103},
      // A client that stops reading after 512 bytes, over small buffers.
      {control(0, 1, 2) + get_big + get_big + get_big, 1, false, 512},
      // One that stays open, and one that closes before the server runs.
      {control(1, 0, 0) + get_a + get_a, 2, false},
      {control(1, 0, 0) + "GET /scripts/a.js HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 1,
       true},
      {control(2 | 4, 0, 0) + get_big, 0, false},
      // A head past its allowance, and a chunked body past the unread-body
      // limit, both from a repeated last segment.
      {control(0, 0, 0, 255) + "GET /scripts/a.js HTTP/1.1\r\nHost: h\r\n\n--MARK--\nX: 0123\r\n",
       1, true, 143},
      {control(0, 0, 0, 16) +
           "POST /scripts/a.js HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
           "\n--MARK--\n400\r\n" +
           std::string(1024, 'x') + "\r\n",
       1, true},
      // All writes before the server runs, then everything read.
      {control(4, 0, 0) + get_big + get_big, 2, true, 0},
  };
  for (const auto& c : cases) {
    std::string problem;
    const fuzz::Exchange ex = driver().run(c.input, problem);
    EXPECT_EQ(problem, "") << fuzz::printable(c.input);
    EXPECT_EQ(fuzz::check_exchange(ex, driver().files()), "") << fuzz::printable(c.input);
    EXPECT_EQ(count(ex.received, "HTTP/1."), c.replies)
        << fuzz::printable(ex.received.substr(0, 300));
    EXPECT_EQ(ex.ended, c.ended) << fuzz::printable(c.input);
    if (c.received > 0) {
      EXPECT_EQ(ex.received.size(), c.received) << fuzz::printable(c.input);
    }
  }
  std::string problem;
  const fuzz::Exchange two = driver().run(control(4, 0, 0) + get_big + get_big, problem);
  EXPECT_EQ(count(two.received, big), 2u);
}

// The checks must be able to fail, or the fuzz target could find nothing.
TEST(FuzzConnectionModel, CatchesBrokenReplies) {
  const std::map<std::string, std::string> files = {{"/scripts/a.js", "abc"}};
  const std::string date = "Date: Thu, 17 Dec 2026 01:00:00 GMT\r\n";
  const std::string get = "GET /scripts/a.js HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 3\r\n\r\nabc";
  const std::string ok_close =
      "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 3\r\nConnection: close\r\n\r\nabc";
  const std::string rejection =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n400 Bad Request";
  const std::string post_continue =
      "POST /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx";
  const std::string continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string chunked_head =
      "HTTP/1.1 200 OK\r\n" + date + "Transfer-Encoding: chunked\r\n\r\n";

  // Each pair first as it should be, so that only the fault breaks it.
  const struct {
    fuzz::Exchange good, bad;
  } cases[] = {
      {{get + get, ok + ok, true, true}, {get, ok + ok, true, true}},
      {{get + get, ok_close, true, true}, {get + get, ok_close + ok, true, true}},
      {{get + get, ok + ok, true, true}, {get + get, ok, true, true}},
      {{get, ok, true, true},
       {get, "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 3\r\n\r\nab", true, true}},
      {{get, ok, true, true},
       {get, "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 3\r\n\r\nabcd", true, true}},
      {{get, ok, true, true},
       {get, "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 3\r\n\r\nabd", true, true}},
      {{get, ok, true, true}, {get, "HTTP/1.1 200 OK\r\n" + date + "\r\nabc", true, true}},
      {{get, ok, true, true},
       {get, "HTTP/1.0 200 OK\r\n" + date + "Content-Length: 3\r\n\r\nabc", true, true}},
      {{get, ok, true, true}, {get, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true, true}},
      {{get, chunked_head + "3\r\nabc\r\n0\r\n\r\n", true, true},
       {get, chunked_head + "03\r\nabc\r\n0\r\n\r\n", true, true}},
      {{get, chunked_head + "3\r\nabc\r\n0\r\n\r\n", true, true},
       {get, chunked_head + "3\r\nabc\r\n0\r\n", true, true}},
      {{get, rejection, true, true}, {get, rejection + ok, true, true}},
      {{post_continue, continue_line + ok, true, true}, {get, continue_line + ok, true, true}},
      {{post_continue, continue_line + ok, true, true},
       {post_continue, continue_line + continue_line + ok, true, true}},
      {{"HEAD /scripts/a.js HTTP/1.1\r\nHost: h\r\n\r\n" + get,
        "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 3\r\n\r\n" + ok, true, true},
       {"HEAD /scripts/a.js HTTP/1.1\r\nHost: h\r\n\r\n" + get,
        "HTTP/1.1 200 OK\r\n" + date + "Transfer-Encoding: chunked\r\n\r\n" + ok, true, true}},
      {{"GET /scripts/a.js HTTP/1.0\r\n\r\n" + get,
        "HTTP/1.0 200 OK\r\n" + date + "Content-Length: 3\r\n\r\nabc", true, true},
       {"GET /scripts/a.js HTTP/1.0\r\n\r\n" + get,
        "HTTP/1.0 200 OK\r\n" + date + "Content-Length: 3\r\n\r\nabc" + ok, true, true}},
      {{"GET /scripts/a.js HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", ok_close, true, true},
       {"GET /scripts/a.js HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", ok, true, true}},
  };
  // A client that stays open: the server answers all, and closes exactly
  // when its last reply says so.
  const auto open = [](std::string sent, std::string received, bool ended) {
    fuzz::Exchange ex{std::move(sent), std::move(received), ended, false};
    ex.stayed_open = true;
    return ex;
  };
  const struct {
    fuzz::Exchange good, bad;
  } open_cases[] = {
      {open(get + get, ok + ok, false), open(get + get, ok, false)},
      {open(get + get, ok_close, true), open(get + get, ok_close, false)},
      {open(get, ok, false), open(get, ok, true)},
  };
  for (const auto& c : open_cases) {
    EXPECT_EQ(fuzz::check_exchange(c.good, files), "") << fuzz::printable(c.good.received);
    EXPECT_NE(fuzz::check_exchange(c.bad, files), "") << fuzz::printable(c.bad.received);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(fuzz::check_exchange(c.good, files), "") << fuzz::printable(c.good.received);
    EXPECT_NE(fuzz::check_exchange(c.bad, files), "") << fuzz::printable(c.bad.received);
  }
}

// Under host faults a reply may end early where the connection ends, but
// no byte of it may be wrong, and nothing may follow it.
TEST(FuzzConnectionModel, UnderFaultsOnlyTheLastReplyMayBeCutAndNeverWrong) {
  const std::string file = "0123456789";
  const std::map<std::string, std::string> files = {{"/scripts/f.txt", file}};
  const std::string date = "Date: Thu, 17 Dec 2026 01:00:00 GMT\r\n";
  const std::string get = "GET /scripts/f.txt HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string range = "GET /scripts/f.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=2-4\r\n\r\n";
  const auto ok = [&](std::string_view body, std::size_t length = 10) {
    return "HTTP/1.1 200 OK\r\n" + date + "Content-Length: " + std::to_string(length) + "\r\n\r\n" +
           std::string(body);
  };
  const auto part = [&](std::string_view body) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2-4/10\r\n" + date +
           "Content-Length: 3\r\n\r\n" + std::string(body);
  };
  const std::string b = "--XYZ";
  const auto parts = [&](std::string_view first, std::string_view second) {
    const std::string body = b +
                             "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain\r\n\r\n" +
                             std::string(first) + "\r\n" + b +
                             "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain\r\n\r\n" +
                             std::string(second) + "\r\n" + b + "--\r\n";
    return "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=XYZ\r\n" +
           date + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const auto faulted = [](std::string sent, std::string received, bool ended = true) {
    fuzz::Exchange ex{std::move(sent), std::move(received), ended, ended};
    ex.faults.disruptive = true;
    return ex;
  };
  const fuzz::Exchange good[] = {
      faulted(get + get, ok(file) + ok("0123")),
      faulted(get + get, ok(file)),
      faulted(get, ok("0123456789"), false),
      faulted(range, part("23")),
      faulted(get + range, ok(file) + part("234")),
      faulted(get, parts("01", "89")),
      faulted(get, parts("01", "89").substr(0, parts("01", "89").size() - 12)),
  };
  const fuzz::Exchange bad[] = {
      // Wrong bytes, cut or whole.
      faulted(get, ok("0124")),
      faulted(get + get, ok("0123456780") + ok(file)),
      faulted(range, part("24")),
      faulted(get, parts("01", "88")),
      faulted(get, parts("00", "89")),
      // A body cut short, then another reply framed after it.
      faulted(get + get, ok("01234") + ok(file)),
      // A connection the faults left open that went quiet unanswered.
      [&] {
        fuzz::Exchange ex = faulted(get + get, ok(file), false);
        ex.stayed_open = true;
        return ex;
      }(),
  };
  for (const fuzz::Exchange& ex : good)
    EXPECT_EQ(fuzz::check_exchange(ex, files), "") << fuzz::printable(ex.received);
  for (const fuzz::Exchange& ex : bad)
    EXPECT_NE(fuzz::check_exchange(ex, files), "") << fuzz::printable(ex.received);
  // Without faults nothing may be cut.
  fuzz::Exchange cut = faulted(get, ok("0123"));
  cut.faults.disruptive = false;
  EXPECT_NE(fuzz::check_exchange(cut, files), "");
}

// Requests the model cannot frame for certain end what it matches, so that
// a disagreement about them is never taken for a fault.
TEST(FuzzConnectionModel, FramesOnlyPlainRequests) {
  const struct {
    std::string sent;
    std::size_t plain;
    bool rest;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.0\r\n\r\n", 2, false},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcGET / HTTP/1.1\r\n\r\n", 2,
       false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", 1, false},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n\r\n", 1, true},
      {"GET / HTTP/1.1\nHost: h\r\n\r\n", 0, true},
      {"GET / HTTP/1.1\r\nHost: h\r\n folded\r\n\r\n", 0, true},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na", 0, true},
      {"GET / HTTP/1.1\r\nContent-Length: 01\r\n\r\na", 0, true},
      {"GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", 0, true},
      {"GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 0, true},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;x\r\na\r\n0\r\n\r\n", 0, true},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: y\r\n\r\n", 0, true},
      {"get / HTTP/1.1\r\n\r\n", 0, true},
      {"GET / HTTP/1.2\r\n\r\n", 0, true},
  };
  for (const auto& c : cases) {
    const fuzz::SentRequests r = fuzz::sent_requests(c.sent);
    EXPECT_EQ(r.plain.size(), c.plain) << fuzz::printable(c.sent);
    EXPECT_EQ(r.rest, c.rest) << fuzz::printable(c.sent);
  }
}

}  // namespace
