#include "support/native_pair.h"

#include <winsock2.h>

#include "test_socket.h"

namespace test_support {
namespace {

bool make_non_blocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

}  // namespace

bool make_native_pair(http::net::Socket& client, http::net::Socket& server) {
  client = server = http::net::kNoSocket;
  sock::start();
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener == INVALID_SOCKET) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  SOCKET c = INVALID_SOCKET;
  SOCKET s = INVALID_SOCKET;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (c != INVALID_SOCKET && ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      s = ::accept(listener, nullptr, nullptr);
  }
  ::closesocket(listener);
  if (s != INVALID_SOCKET && make_non_blocking(c) && make_non_blocking(s)) {
    client = http::net::adopt_socket(c);
    server = http::net::adopt_socket(s);
    return true;
  }
  if (c != INVALID_SOCKET) ::closesocket(c);
  if (s != INVALID_SOCKET) ::closesocket(s);
  return false;
}

long plain_send(http::net::Socket s, const char* data, int size) {
  return ::send(s->socket, data, size, 0);
}

}  // namespace test_support
