#include "support/loopback_pair.h"

namespace test_support {

bool make_loopback_pair(LoopbackPair& pair) {
  sock::start();
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  // The zeroed port lets bind choose one, and getsockname reads it back into a for the connect.
  const bool made = ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::listen(listener, 1) == 0 &&
                    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (made) pair.client = sock::connect_loopback(ntohs(a.sin_port));
  SOCKET server = INVALID_SOCKET;
  if (pair.client != sock::kNoSocket) {
    int peer_len = sizeof pair.peer;
    server = ::accept(listener, reinterpret_cast<sockaddr*>(&pair.peer), &peer_len);
  }
  ::closesocket(listener);
  u_long non_blocking = 1;
  // On failure the accepted socket is closed and false returned; pair.client is not closed here.
  if (server == INVALID_SOCKET || ::ioctlsocket(server, FIONBIO, &non_blocking) != 0) {
    if (server != INVALID_SOCKET) ::closesocket(server);
    return false;
  }
  // As the listener sets for the server's own connections.
  const BOOL on = TRUE;
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  pair.server = http::net::adopt_socket(server);
  return true;
}

}  // namespace test_support
