#pragma once

// A raw client for the server's tests, on any host's sockets.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_socket.h"

namespace test_support {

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
  // The next close sends a reset, as a client that vanishes does.
  void reset_on_close();

 private:
  bool fill(std::chrono::milliseconds timeout);
  sock::Socket socket_ = sock::kNoSocket;
  std::string pending_;
  bool eof_ = false;
};

// Sends one request on a new connection and reads one reply.
std::optional<Reply> exchange(int port, std::string_view request, bool head_request = false);

}  // namespace test_support
