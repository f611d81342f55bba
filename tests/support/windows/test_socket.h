#pragma once

// The socket calls of the test clients, on Winsock, with the names of the
// POSIX form (support/posix/test_socket.h).

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <climits>
#include <cstddef>

namespace test_support::sock {

using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;

// Starts Winsock once for the program (also done before main by the
// support library, for programs that make sockets before any client).
void start();

// A blocking TCP connection to 127.0.0.1:port, or kNoSocket.
Socket connect_loopback(int port);

// One call moves at most INT_MAX bytes; the callers loop for the rest.
inline int clamp(std::size_t size) {
  return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

// Bytes sent (> 0), or <= 0 when the connection cannot take more (Winsock
// raises no signal on a reset peer).
inline long send_some(Socket s, const char* data, std::size_t size) {
  return ::send(s, data, clamp(size), 0);
}

// Bytes read (> 0), 0 at the peer's end, < 0 on failure.
inline long receive_some(Socket s, char* data, std::size_t size) {
  return ::recv(s, data, clamp(size), 0);
}

// True when a read would not block (bytes, the end or a failure) within the timeout.
inline bool wait_readable(Socket s, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = POLLRDNORM;
  return ::WSAPoll(&p, 1, static_cast<INT>(timeout.count())) > 0;
}

inline void shutdown_write(Socket s) {
  ::shutdown(s, SD_SEND);
}

// The close that follows sends a reset instead of the orderly end.
inline void reset_on_close(Socket s) {
  const linger reset{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
}

inline void close_socket(Socket s) {
  ::closesocket(s);
}

}  // namespace test_support::sock
