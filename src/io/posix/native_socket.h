#pragma once

// The socket calls a connection makes, on POSIX hosts: inline and equal to
// the plain calls, so that the shared connection code costs nothing here.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace http::net {

using Socket = int;
inline constexpr Socket kNoSocket = -1;

// What an event loop reports to a watched socket: epoll's own bits.
inline constexpr std::uint32_t kReadable = EPOLLIN;
// The peer closed its end, or the socket failed.
inline constexpr std::uint32_t kPeerEnded = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

// Bytes read (> 0), 0 at the peer's end, or < 0 with the reason in
// last_error().
inline ssize_t receive(Socket s, char* data, std::size_t size) {
  return ::recv(s, data, size, 0);
}

inline int last_error() {
  return errno;
}
// The call was cut short by a signal: it is simply made again.
inline bool interrupted(int error) {
  return error == EINTR;
}
inline bool would_block(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

inline void shutdown_send(Socket s) {
  ::shutdown(s, SHUT_WR);
}

inline void close_socket(Socket s) {
  ::close(s);
}

}  // namespace http::net
