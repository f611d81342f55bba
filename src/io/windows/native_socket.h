#pragma once

// The socket calls a connection makes, on Windows: Winsock's, shaped as the
// POSIX ones so that the shared connection code reads the same.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <cstddef>
#include <cstdint>

namespace http::net {

using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;

// What an event loop reports to a watched socket.
inline constexpr std::uint32_t kReadable = 1U << 0;
// The peer closed its end, or the socket failed.
inline constexpr std::uint32_t kPeerEnded = 1U << 1;

// Bytes read (> 0), 0 at the peer's end, or < 0 with the reason in
// last_error().
inline int receive(Socket s, char* data, std::size_t size) {
  // One call takes at most INT_MAX bytes; the caller reads the rest later.
  return ::recv(s, data, size > INT_MAX ? INT_MAX : static_cast<int>(size), 0);
}

inline int last_error() {
  return ::WSAGetLastError();
}
// A blocking call cancelled: not expected on a non-blocking socket, but
// retried as a POSIX EINTR is.
inline bool interrupted(int error) {
  return error == WSAEINTR;
}
inline bool would_block(int error) {
  return error == WSAEWOULDBLOCK;
}

inline void shutdown_send(Socket s) {
  ::shutdown(s, SD_SEND);
}

inline void close_socket(Socket s) {
  ::closesocket(s);
}

}  // namespace http::net
