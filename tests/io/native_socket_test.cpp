// The per-host socket calls a connection makes, on a real loopback pair: the
// connection's reading model rests on their three outcomes (bytes, the end,
// nothing yet) and on a half-close that still lets the peer's bytes in.

#include "native_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/native_pair.h"

namespace http::net {
namespace {

using test_support::plain_send;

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
  ASSERT_TRUE(test_support::make_native_pair(p.client, p.server));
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

  ASSERT_EQ(plain_send(p.client, "hello", 5), 5);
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
  ASSERT_EQ(plain_send(p.server, "reply", 5), 5);
  shutdown_send(p.server);
  // The peer gets what was sent, then the end.
  std::string got;
  EXPECT_EQ(receive_within(p.client, got), 5);
  EXPECT_EQ(receive_within(p.client, got), 0);
  EXPECT_EQ(got, "reply");
  // Lingering reads what the peer still sends.
  ASSERT_EQ(plain_send(p.client, "late", 4), 4);
  got.clear();
  EXPECT_EQ(receive_within(p.server, got), 4);
  EXPECT_EQ(got, "late");
}

}  // namespace
}  // namespace http::net
