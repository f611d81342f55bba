// Serving ended in order (ServingStop): no connection is taken after the
// stop, a reply in flight is finished, connections waiting between requests
// are closed, and at the deadline what is left is dropped.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "io/server.h"
#include "script/script_handler.h"
#include "serving/router.h"
#include "support/files.h"
#include "support/test_client.h"
#include "support/test_server.h"
#include "test_socket.h"

namespace {

using namespace std::chrono_literals;
namespace sock = test_support::sock;

// The script route over a folder of its own, served until stopped.
class StoppableServer {
 public:
  StoppableServer() {
    test_support::prepare_server_process();
    std::filesystem::create_directory(folder_ / "scripts");
    routes_.register_route("/scripts/", script::ScriptHandler(folder_ / "scripts"));
    routes_.freeze();
    http::ListenResult r = http::open_loopback_listener();
    if (!r.listener) throw std::runtime_error(r.error);
    listener_ = std::move(*r.listener);
    port_ = http::listener_port(listener_);
  }
  ~StoppableServer() {
    stop_.request(0ms);
    if (thread_.joinable()) thread_.join();
  }
  StoppableServer(const StoppableServer&) = delete;
  StoppableServer& operator=(const StoppableServer&) = delete;

  void start() {
    thread_ = std::thread([this] {
      end_ = http::serve_until_stopped(
          listener_,
          [this](http::ResponseWriter& w, http::Request& req, http::LoopContext& ctx) {
            routes_.route_request(w, req, ctx);
          },
          [](std::string_view) {}, {}, stop_, [this] { serving_.store(true); });
      ended_.store(true);
    });
  }
  // Whether serving returned within `limit`; its outcome is then in end().
  bool wait_end(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended_.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    if (!ended_.load()) return false;
    thread_.join();
    return true;
  }

  int port() const { return port_; }
  void put(std::string_view name, std::string_view content) {
    folder_.put("scripts/" + std::string(name), content);
  }
  http::ServingStop& stop() { return stop_; }
  bool serving() const { return serving_.load(); }
  const http::ServeEnd& end() const { return end_; }

 private:
  test_support::TempFolder folder_;
  http::RouteTable routes_;
  http::Listener listener_;
  int port_ = 0;
  http::ServingStop stop_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> ended_{false};
  http::ServeEnd end_;
  std::thread thread_;
};

// Everything the peer sends until it closes, or until `limit` passes.
std::string read_to_end(sock::Socket s, std::chrono::milliseconds limit) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < until) {
    if (!sock::wait_readable(s, 50ms)) continue;
    const long n = sock::receive_some(s, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A body no shorter reply or shifted copy could pass for.
std::string patterned(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return s;
}

TEST(GracefulStop, FinishesTheReplyInFlightClosesTheIdleAndTakesNoMore) {
  StoppableServer server;
  // Larger than the sockets hold: most of it is still to send at the stop.
  const std::string big = patterned(24 << 20);
  server.put("big.bin", big);
  server.put("a.js", "a();\n");
  server.start();

  // One download for each of the first loops at least: connections go to
  // the loops in turn, and every loop must finish its own.
  constexpr int kDownloads = 3;
  sock::Socket downloading[kDownloads];
  const std::string get = "GET /scripts/big.bin HTTP/1.1\r\nHost: a\r\n\r\n";
  for (sock::Socket& d : downloading) {
    d = sock::connect_loopback(server.port());
    ASSERT_NE(d, sock::kNoSocket);
    ASSERT_EQ(sock::send_some(d, get.data(), get.size()), static_cast<long>(get.size()));
    // The reply has begun; the client reads none of it until after the stop.
    ASSERT_TRUE(sock::wait_readable(d, 10s));
  }

  test_support::Client idle(server.port());
  idle.send("GET /scripts/a.js HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto first = idle.read_reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "a();\n");
  ASSERT_TRUE(server.serving());

  // Long enough that only a stop that waits for nothing but the download
  // ends before it.
  server.stop().request(60s);
  EXPECT_TRUE(idle.closed_by_peer(10s)) << "a connection between requests holds up the stop";
  // The listener is closed: a new connection is refused, not left waiting.
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    const sock::Socket late = sock::connect_loopback(server.port());
    refused = late == sock::kNoSocket;
    if (!refused) {
      sock::close_socket(late);
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(refused) << "connections are still taken after the stop";

  // Each download goes on to its last byte, and then its connection closes.
  // The second is read last: it is on another loop than the first (when
  // there are two), and that loop must not be ended with the first one's.
  for (const int i : {0, 2, 1}) {
    const sock::Socket d = downloading[i];
    const std::string reply = read_to_end(d, 30s);
    sock::close_socket(d);
    const std::size_t head_end = reply.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(big.size())), std::string::npos);
    const std::string body = reply.substr(head_end + 4);
    EXPECT_EQ(body.size(), big.size());
    EXPECT_TRUE(body == big) << "the body differs from the file";
  }

  ASSERT_TRUE(server.wait_end(20s)) << "serving did not end once its connections were done";
  EXPECT_TRUE(server.end().stopped);
  EXPECT_EQ(server.end().failure, "");
}

// A client that never finishes its request does not hold the stop past its
// deadline: its connection is dropped then.
TEST(GracefulStop, WhatIsLeftAtTheDeadlineIsDropped) {
  StoppableServer server;
  server.start();
  test_support::Client stuck(server.port());
  stuck.send("GET /scripts/a.js HTTP/1.1\r\nHo");
  // Its bytes have been read: the connection is inside its head.
  std::this_thread::sleep_for(100ms);
  server.stop().request(200ms);
  ASSERT_TRUE(server.wait_end(20s));
  EXPECT_TRUE(server.end().stopped);
  EXPECT_TRUE(stuck.closed_by_peer(5s));
}

// A stop asked for before serving begins (a service told to stop while it
// starts) ends serving as soon as it begins.
TEST(GracefulStop, AStopBeforeServingEndsItAtOnce) {
  StoppableServer server;
  server.stop().request(10s);
  server.start();
  ASSERT_TRUE(server.wait_end(20s));
  EXPECT_TRUE(server.end().stopped);
  EXPECT_EQ(sock::connect_loopback(server.port()), sock::kNoSocket);
}

}  // namespace
