#pragma once

// The socket calls a connection and its output queue make, on POSIX hosts:
// inline and equal to the plain calls, so that the shared connection code
// costs nothing here.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "native_file.h"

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

// One piece of a gathered send.
using Piece = iovec;
inline Piece piece(const char* data, std::size_t size) {
  return iovec{const_cast<char*>(data), size};
}

// The sends return the bytes the host took, or < 0 with the reason in
// last_error(). `more`: more of the reply follows at once, so the host may
// wait to fill its packets.
inline ssize_t send_pieces(Socket s, Piece* pieces, int count, bool more) {
  msghdr msg{};
  msg.msg_iov = pieces;
  msg.msg_iovlen = static_cast<std::size_t>(count);
  return ::sendmsg(s, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}
inline ssize_t send_bytes(Socket s, const char* data, std::size_t size, bool more) {
  return ::send(s, data, size, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}
// Up to `size` bytes of the file from `offset`, which moves past what was
// sent; 0 when the file has ended.
inline ssize_t send_file(Socket s, common::NativeFile file, std::int64_t& offset,
                         std::size_t size) {
  off_t off = static_cast<off_t>(offset);
  const ssize_t n = ::sendfile(s, file, &off, size);
  if (n > 0) offset += n;
  return n;
}
// The file cannot be sent from the file on this host (a file system without
// sendfile): it is read and sent as bytes instead.
inline bool file_send_unsupported(int error) {
  return error == EINVAL || error == ENOSYS;
}
// Whether everything the sends took has left for the peer, so that the
// socket may be closed or half-closed without losing it: the host sends it
// after a close.
inline bool sends_done(Socket) {
  return true;
}

inline void shutdown_send(Socket s) {
  ::shutdown(s, SHUT_WR);
}

inline void close_socket(Socket s) {
  ::close(s);
}

}  // namespace http::net
