#pragma once

// The socket calls of the test clients, on POSIX sockets. The Windows form
// (support/windows/test_socket.h) has the same names, so the clients read
// the same on both hosts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace test_support::sock {

using Socket = int;
inline constexpr Socket kNoSocket = -1;

// Nothing to start on POSIX.
inline void start() {}

// A blocking TCP connection to 127.0.0.1:port, or kNoSocket.
inline Socket connect_loopback(int port) {
  const Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return kNoSocket;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return kNoSocket;
  }
  return s;
}

// Bytes sent (> 0), or <= 0 when the connection cannot take more; a peer
// that reset must fail the call, not end the test program.
inline long send_some(Socket s, const char* data, std::size_t size) {
  return ::send(s, data, size, MSG_NOSIGNAL);
}

// Bytes read (> 0), 0 at the peer's end, < 0 on failure.
inline long receive_some(Socket s, char* data, std::size_t size) {
  return ::recv(s, data, size, 0);
}

// True when a read would not block (bytes, the end or a failure) within the timeout.
inline bool wait_readable(Socket s, std::chrono::milliseconds timeout) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

inline void shutdown_write(Socket s) {
  ::shutdown(s, SHUT_WR);
}

// The close that follows sends a reset instead of the orderly end.
inline void reset_on_close(Socket s) {
  const linger reset{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

inline void close_socket(Socket s) {
  ::close(s);
}

}  // namespace test_support::sock
