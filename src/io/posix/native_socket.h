#pragma once

// The socket calls a connection and its output queue make, on POSIX hosts:
// inline and equal to the plain calls, so that the shared connection code
// costs nothing here. In test and fuzz builds each asks the fault seam first
// (common/host_faults.h); elsewhere that question is compiled out.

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

#include "common/host_faults.h"
#include "native_file.h"

namespace http::net {

using Socket = int;
inline constexpr Socket kNoSocket = -1;

namespace faults = common::faults;

// Fault builds: a call the seam cut short leaves bytes (or room) that the
// host would announce with an event of its own; the poller's registration of
// the socket, noted when it is made, is renewed so that it reports the
// socket again (faults_io_posix.cpp).
void note_watched(Socket s, int poller, const epoll_event& event);
void announce_again(Socket s);
void forget_watched(Socket s);

// A fault the seam gave a call: false, with the reason in errno, when the
// call is to fail; else `size` as far as it may go.
template <class Size>
bool apply_fault(const faults::Fault& f, Size& size) {
  if (f.fails()) {
    errno = f.error;
    return false;
  }
  size = f.shorten(size);
  return true;
}

// What an event loop reports to a watched socket: epoll's own bits.
inline constexpr std::uint32_t kReadable = EPOLLIN;
// The peer closed its end, or the socket failed.
inline constexpr std::uint32_t kPeerEnded = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

// Bytes read (> 0), 0 at the peer's end, or < 0 with the reason in
// last_error().
inline ssize_t receive(Socket s, char* data, std::size_t size) {
  if constexpr (faults::kBuilt) {
    const faults::Fault f = faults::injected(faults::Call::receive);
    std::size_t most = size;
    if (!apply_fault(f, most)) return -1;
    if (f.shortens()) {
      // Fewer bytes than asked for, but never none: that would be the end.
      const ssize_t n = ::recv(s, data, most > 0 ? most : 1, 0);
      announce_again(s);
      return n;
    }
  }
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
  if constexpr (faults::kBuilt) {
    const faults::Fault f = faults::injected(faults::Call::send);
    std::size_t most = SIZE_MAX;
    if (!apply_fault(f, most)) return -1;
    if (f.shortens()) {
      // The pieces cut to `most` bytes in all (at least one).
      if (most == 0) most = 1;
      int n = 0;
      for (std::size_t left = most; n < count && left > 0; ++n) {
        if (pieces[n].iov_len > left) pieces[n].iov_len = left;
        left -= pieces[n].iov_len;
      }
      msghdr msg{};
      msg.msg_iov = pieces;
      msg.msg_iovlen = static_cast<std::size_t>(n);
      const ssize_t sent = ::sendmsg(s, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      announce_again(s);
      return sent;
    }
  }
  msghdr msg{};
  msg.msg_iov = pieces;
  msg.msg_iovlen = static_cast<std::size_t>(count);
  return ::sendmsg(s, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}
inline ssize_t send_bytes(Socket s, const char* data, std::size_t size, bool more) {
  if constexpr (faults::kBuilt) {
    const faults::Fault f = faults::injected(faults::Call::send);
    if (!apply_fault(f, size)) return -1;
    if (f.shortens()) {
      const ssize_t sent =
          ::send(s, data, size > 0 ? size : 1, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      announce_again(s);
      return sent;
    }
  }
  return ::send(s, data, size, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}
// Up to `size` bytes of the file from `offset`, which moves past what was
// sent; 0 when the file has ended.
inline ssize_t send_file(Socket s, common::NativeFile file, std::int64_t& offset,
                         std::size_t size) {
  if constexpr (faults::kBuilt) {
    // A shortening to 0 is a file that ended early.
    const faults::Fault f = faults::injected(faults::Call::send_file);
    if (!apply_fault(f, size)) return -1;
    if (f.shortens() && size == 0) return 0;
    if (f.shortens()) announce_again(s);
  }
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
// Whether a send the host took is still out, which a close would lose:
// never here.
inline bool send_out(Socket) {
  return false;
}

inline void shutdown_send(Socket s) {
  ::shutdown(s, SHUT_WR);
}

inline void close_socket(Socket s) {
  if constexpr (faults::kBuilt) forget_watched(s);
  ::close(s);
}

}  // namespace http::net
