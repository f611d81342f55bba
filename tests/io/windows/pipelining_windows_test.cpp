// Pipelined requests on one connection of a Windows event loop driven pass
// by pass: every reply comes whole and in order, whether the replies are
// gathered or sent one by one, while reads and sends overlap. What it took
// is recorded: completions reported to the connection, and passes of the
// loop, per request.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/console.h"
#include "io/event_loop.h"
#include "native_socket.h"
#include "script/script_handler.h"
#include "support/files.h"
#include "support/loopback_pair.h"

namespace {

using http::net::Socket;

const bool kStarted = [] {
  common::prepare_process();
  return true;
}();

// A connected loopback pair: the server's end made as the listener makes its
// connections (non-blocking, no send delay) and handed to the loop, the
// client's a plain blocking socket.
struct Pair {
  Socket server = http::net::kNoSocket;
  SOCKET client = INVALID_SOCKET;
  sockaddr_storage peer{};
  Pair() {
    test_support::LoopbackPair made;
    if (!test_support::make_loopback_pair(made)) return;
    server = made.server;
    client = made.client;
    peer = made.peer;
    // Requests written one at a time go out one at a time.
    const BOOL yes = TRUE;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
  }
  ~Pair() {
    if (client != INVALID_SOCKET) ::closesocket(client);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

std::string get(const std::string& name) {
  return "GET /scripts/" + name + " HTTP/1.1\r\nHost: a\r\n\r\n";
}

// Reads `count` replies framed by Content-Length; what went wrong, or "".
std::string read_replies(SOCKET s, int count, const std::string& body) {
  std::string got;
  char buf[65536];
  for (int done = 0; done < count;) {
    const std::size_t head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::string head = got.substr(0, head_end);
      const std::size_t at = head.find("Content-Length: ");
      if (head.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || at == std::string::npos)
        return "reply " + std::to_string(done) + ": " + head;
      const std::size_t length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
      if (got.size() >= head_end + 4 + length) {
        if (got.compare(head_end + 4, length, body) != 0)
          return "reply " + std::to_string(done) + ": not the script's bytes";
        got.erase(0, head_end + 4 + length);
        ++done;
        continue;
      }
    }
    const int n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) return "the connection ended after " + std::to_string(done) + " replies";
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.empty() ? "" : "bytes beyond the last reply";
}

struct Figures {
  int events = 0;  // completions reported to the connection, and turns resumed
  int passes = 0;  // passes that had any of those
};

enum class Writes {
  one,     // all requests in one write
  each,    // each request in a write of its own, at once
  spaced,  // each in a write of its own, a millisecond apart
};

// Serves `count` requests for `name` on one connection, written as `writes`
// says while the client reads the replies.
Figures serve_pipelined(const std::string& name, const std::string& body, int count,
                        Writes writes) {
  test_support::TempFolder dir;
  dir.put("scripts\\" + name, body);
  http::ServingConfig config;
  config.handler = script::ScriptHandler(dir / "scripts");
  std::atomic<int> logged{0};
  config.log = [&logged](std::string_view) { ++logged; };
  Figures f;
  {
    http::EventLoop loop(config);
    Pair p;
    EXPECT_NE(p.server, http::net::kNoSocket);
    if (p.server == http::net::kNoSocket) return f;
    loop.adopt({p.server, p.peer});

    std::atomic<bool> done{false};
    std::string problem;
    std::thread client([&] {
      std::thread writer([&] {
        const std::string one = get(name);
        std::string all;
        for (int i = 0; i < count; ++i) {
          if (writes == Writes::one) {
            all += one;
            continue;
          }
          ::send(p.client, one.data(), static_cast<int>(one.size()), 0);
          if (writes == Writes::spaced) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (writes == Writes::one) ::send(p.client, all.data(), static_cast<int>(all.size()), 0);
      });
      problem = read_replies(p.client, count, body);
      writer.join();
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      const int work = loop.run_pass(50);
      if (work > 0) {
        f.events += work;
        ++f.passes;
      }
    }
    if (!done) ::shutdown(p.client, SD_BOTH);  // ends the client's read
    client.join();
    EXPECT_EQ(problem, "");
    // Once the client is gone the loop lets go of the connection.
    ::closesocket(p.client);
    p.client = INVALID_SOCKET;
    for (int i = 0; i < 100 && loop.has_connections(); ++i) loop.run_pass(50);
    EXPECT_FALSE(loop.has_connections());
  }
  EXPECT_EQ(logged.load(), 0);
  return f;
}

void record(const char* what, int count, const Figures& f) {
  std::printf("%s: %d requests, %d events (%.2f per request), %d passes (%.2f per request)\n", what,
              count, f.events, static_cast<double>(f.events) / count, f.passes,
              static_cast<double>(f.passes) / count);
  ::testing::Test::RecordProperty(std::string(what) + " events", f.events);
  ::testing::Test::RecordProperty(std::string(what) + " passes", f.passes);
}

// Replies small enough to be gathered into one send.
TEST(PipeliningWindows, SmallReplies) {
  const std::string body = pattern(1000);
  record("1 KB replies, one write", 200, serve_pipelined("s.js", body, 200, Writes::one));
  record("1 KB replies, a write each", 200, serve_pipelined("s.js", body, 200, Writes::each));
  record("1 KB replies, a write each ms", 200, serve_pipelined("s.js", body, 200, Writes::spaced));
}

// Replies sent from the file, each in sends of their own.
TEST(PipeliningWindows, FileReplies) {
  const std::string body = pattern(100 * 1000);
  record("100 KB replies, one write", 50, serve_pipelined("big.js", body, 50, Writes::one));
  record("100 KB replies, a write each", 50, serve_pipelined("big.js", body, 50, Writes::each));
  record("100 KB replies, a write each ms", 50,
         serve_pipelined("big.js", body, 50, Writes::spaced));
}

}  // namespace
