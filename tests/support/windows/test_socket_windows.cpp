#include "test_socket.h"

#include <cstdint>

namespace test_support::sock {

void start() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

namespace {
// Before main: a test may make sockets (an in-process listener, say) before
// its first client. This file is always linked with the clients.
const bool kStartedBeforeMain = (start(), true);
}  // namespace

Socket connect_loopback(int port) {
  start();
  const Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoSocket;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  return s;
}

}  // namespace test_support::sock
