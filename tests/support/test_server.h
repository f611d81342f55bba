#pragma once

// An in-process server on an ephemeral loopback port.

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
#include "support/test_client.h"

namespace test_support {

// What the host needs before a server runs in a test program, as the
// program itself prepares at start (support/{posix,windows}).
void prepare_server_process();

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
  // Read before serving starts: serving resets listener_ when it ends.
  http::net::Socket listen_socket_ = http::net::kNoSocket;
  int port_ = 0;
  mutable std::mutex log_mu_;
  std::vector<std::string> logs_;
  std::thread accept_thread_;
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

}  // namespace test_support
