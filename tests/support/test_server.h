#pragma once

// An in-process server on an ephemeral loopback port, and a raw client.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "io/server.h"
#include "serving/router.h"
#include "support/files.h"

namespace test_support {

class TestServer {
 public:
  explicit TestServer(http::Handler handler, http::BodyWanted body_wanted = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::vector<std::string> log_lines() const;

 private:
  http::Listener listener_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex log_mu_;
  std::vector<std::string> logs_;
  std::thread accept_thread_;
};

struct Reply {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;
  std::string raw;  // the exact bytes of this reply
  // First value of a header (exact name), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

class Client {
 public:
  explicit Client(int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes);
  void shutdown_write();
  // Everything until the server closes (or the timeout passes).
  std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // One reply, framed as a client would: no body for HEAD/1xx/204/304,
  // Content-Length, chunked, or until the close.
  std::optional<Reply> read_reply(bool head_request = false);
  // True when the server closed the connection within the timeout with no
  // further bytes.
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

// The whole server in-process over a script folder of its own: the real
// route table and script handler, on an ephemeral loopback port.
class ScriptServer {
 public:
  ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  int port() const { return server_->port(); }
  std::vector<std::string> log_lines() const { return server_->log_lines(); }
  // The temporary folder; the script folder is its "scripts".
  const TempFolder& folder() const { return folder_; }
  std::string path(std::string_view relative) const { return folder_ / relative; }
  void put(std::string_view relative, std::string_view content,
           std::optional<timespec> mtime = std::nullopt) const {
    folder_.put(relative, content, mtime);
  }

 private:
  TempFolder folder_;
  http::RouteTable routes_;
  std::optional<TestServer> server_;
};

// Sends one request on a new connection and reads one reply.
std::optional<Reply> exchange(int port, std::string_view request, bool head_request = false);

}  // namespace test_support
