// The per-host socket calls a connection makes, on a real loopback pair: the
// connection's reading model rests on their three outcomes (bytes, the end,
// nothing yet) and on a half-close that still lets the peer's bytes in.

#include "native_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace http::net {
namespace {

#ifdef _WIN32
// Winsock is started once for the program.
const bool kStarted = [] {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

// The host's socket under a connection's: the record holds it.
using Raw = SOCKET;
constexpr Raw kNoRaw = INVALID_SOCKET;
Raw raw(Socket s) {
  return s->socket;
}
Socket wrap(Raw r) {
  return adopt_socket(r);
}

void make_non_blocking(Socket s) {
  u_long on = 1;
  ASSERT_EQ(::ioctlsocket(raw(s), FIONBIO, &on), 0);
}
#else
using Raw = int;
constexpr Raw kNoRaw = -1;
Raw raw(Socket s) {
  return s;
}
Socket wrap(Raw r) {
  return r;
}

void make_non_blocking(Socket s) {
  ASSERT_EQ(::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK), 0);
}
#endif

struct Pair {
  Socket client = kNoSocket;
  Socket server = kNoSocket;
  Pair() = default;
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  ~Pair() {
    if (client != kNoSocket) close_socket(client);
    if (server != kNoSocket) close_socket(server);
  }
};

// A connected loopback pair, both ends non-blocking as the server's are.
void connect_pair(Pair& p) {
  const Raw listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(listener, kNoRaw);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool listening = ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                         ::listen(listener, 1) == 0 &&
                         ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (listening) {
    const Raw client = ::socket(AF_INET, SOCK_STREAM, 0);
    p.client = wrap(client);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const Raw server = ::accept(listener, nullptr, nullptr);
      if (server != kNoRaw) p.server = wrap(server);
    }
  }
#ifdef _WIN32
  ::closesocket(listener);
#else
  ::close(listener);
#endif
  ASSERT_NE(p.server, kNoSocket);
  make_non_blocking(p.client);
  make_non_blocking(p.server);
}

// receive() until it gives bytes or the end, for at most two seconds; -1 if
// it still said "would block" then.
int receive_within(Socket s, std::string& got) {
  char buf[64];
  for (int i = 0; i < 2000; ++i) {
    const auto n = receive(s, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      return static_cast<int>(n);
    }
    if (n == 0) return 0;
    const int error = last_error();
    EXPECT_TRUE(would_block(error) || interrupted(error)) << "error " << error;
    if (!would_block(error)) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

TEST(NativeSocketTest, ReceiveTellsNothingYetFromBytesAndFromTheEnd) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(connect_pair(p));
  char buf[16];
  EXPECT_LT(receive(p.server, buf, sizeof buf), 0);
  const int error = last_error();
  EXPECT_TRUE(would_block(error)) << "error " << error;
  EXPECT_FALSE(interrupted(error));

  ASSERT_EQ(::send(raw(p.client), "hello", 5, 0), 5);
  std::string got;
  EXPECT_EQ(receive_within(p.server, got), 5);
  EXPECT_EQ(got, "hello");

  close_socket(p.client);
  p.client = kNoSocket;
  EXPECT_EQ(receive_within(p.server, got), 0);
}

TEST(NativeSocketTest, ShutdownSendEndsThePeersInputAndStillReads) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(connect_pair(p));
  ASSERT_EQ(::send(raw(p.server), "reply", 5, 0), 5);
  shutdown_send(p.server);
  // The peer gets what was sent, then the end.
  std::string got;
  EXPECT_EQ(receive_within(p.client, got), 5);
  EXPECT_EQ(receive_within(p.client, got), 0);
  EXPECT_EQ(got, "reply");
  // Lingering reads what the peer still sends.
  ASSERT_EQ(::send(raw(p.client), "late", 4, 0), 4);
  got.clear();
  EXPECT_EQ(receive_within(p.server, got), 4);
  EXPECT_EQ(got, "late");
}

}  // namespace
}  // namespace http::net
