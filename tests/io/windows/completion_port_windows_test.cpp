// The Windows event loop's host parts on real loopback sockets: readiness
// from zero-byte reads, sends from a copy that finish before a close, and
// records that outlive their socket until the host is done with them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/host_faults.h"
#include "io/output_queue.h"
#include "native_poller.h"
#include "native_socket.h"
#include "support/files.h"
#include "support/loopback_pair.h"

namespace http::net {
namespace {

const bool kStarted = [] {
  common::prepare_process();
  return true;
}();

// A connected loopback pair: the server's end a non-blocking record made as
// the listener makes its connections, the client's a plain blocking socket.
struct Pair {
  Socket server = kNoSocket;
  SOCKET client = INVALID_SOCKET;
  Pair() {
    test_support::LoopbackPair made;
    if (!test_support::make_loopback_pair(made)) return;
    server = made.server;
    client = made.client;
  }
  ~Pair() {
    if (server != kNoSocket) close_socket(server);
    if (client != INVALID_SOCKET) ::closesocket(client);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

// Everything the client receives until the server's end closes.
std::string read_to_end(SOCKET s) {
  std::string got;
  char buf[65536];
  for (;;) {
    const int n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// The events of one wait, as (target, bits).
std::vector<Poller::Event> wait_events(Poller& p, int timeout_ms) {
  Poller::Event events[16];
  const int n = p.wait(events, 16, timeout_ms);
  EXPECT_GE(n, 0);
  return std::vector<Poller::Event>(events, events + (n > 0 ? n : 0));
}

int target;  // what the tests' sockets report to

TEST(CompletionPort, ReadableOnlyOnceBytesArrive) {
  // First made, last gone: its sockets close before it does.
  Poller poller;
  Pair p;
  ASSERT_NE(p.server, kNoSocket);
  ASSERT_TRUE(poller.valid());
  ASSERT_TRUE(poller.take_connection(p.server, &target));
  char buf[64];
  EXPECT_LT(receive(p.server, buf, sizeof buf), 0);
  EXPECT_TRUE(would_block(last_error()));
  EXPECT_TRUE(wait_events(poller, 200).empty());

  ASSERT_EQ(::send(p.client, "hello", 5, 0), 5);
  const auto events = wait_events(poller, 5000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Poller::target(events[0]), &target);
  EXPECT_TRUE(Poller::what(events[0]) & kReadable);
  EXPECT_FALSE(Poller::what(events[0]) & kPeerEnded);
  EXPECT_EQ(receive(p.server, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  // A short read asks for the next event too: the connection waits for one
  // before it reads again. The client's end is the next thing that comes.
  ::shutdown(p.client, SD_SEND);
  const auto end = wait_events(poller, 5000);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_TRUE(Poller::what(end[0]) & kReadable);
  EXPECT_EQ(receive(p.server, buf, sizeof buf), 0);
}

TEST(CompletionPort, WakesFromAnotherThread) {
  Poller poller;
  std::thread waker([&poller] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    poller.wake();
  });
  const auto events = wait_events(poller, 10000);
  waker.join();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Poller::target(events[0]), nullptr);
}

// Sends what the queue holds as the loop does: again after every event.
OutputQueue::Sent send_until_stuck(OutputQueue& q, Socket s, Poller& poller, int quiet_ms) {
  for (;;) {
    const OutputQueue::Sent r = q.send(s);
    if (r != OutputQueue::Sent::blocked) return r;
    if (wait_events(poller, quiet_ms).empty()) return r;
  }
}

TEST(CompletionPort, AFullWindowBlocksAndEveryByteFollowsInOrder) {
  // First made, last gone: its sockets close before it does.
  Poller poller;
  Pair p;
  ASSERT_NE(p.server, kNoSocket);
  ASSERT_TRUE(poller.take_connection(p.server, &target));
  const std::string body = pattern(8 * 1024 * 1024);
  OutputQueue q;
  q.append(body);
  // The client reads nothing: the sends stop taking bytes and no event comes.
  EXPECT_EQ(send_until_stuck(q, p.server, poller, 300), OutputQueue::Sent::blocked);
  EXPECT_FALSE(q.empty());

  std::string got;
  std::thread reader([&] { got = read_to_end(p.client); });
  OutputQueue::Sent r = OutputQueue::Sent::blocked;
  for (int rounds = 0; rounds < 100000 && r == OutputQueue::Sent::blocked; ++rounds) {
    r = q.send(p.server);
    if (r == OutputQueue::Sent::blocked) wait_events(poller, 5000);
  }
  EXPECT_EQ(r, OutputQueue::Sent::all);
  close_socket(p.server);
  p.server = kNoSocket;
  reader.join();
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
}

TEST(CompletionPort, EverythingSentIsOnlySaidOnceTheHostHasTakenItSoACloseLosesNothing) {
  for (const std::size_t size : {std::size_t{1000}, std::size_t{300000}}) {
    SCOPED_TRACE(size);
    // First made, last gone: its sockets close before it does.
    Poller poller;
    Pair p;
    ASSERT_NE(p.server, kNoSocket);
    ASSERT_TRUE(poller.take_connection(p.server, &target));
    const std::string body = pattern(size);
    std::string got;
    std::thread reader([&] { got = read_to_end(p.client); });
    OutputQueue q;
    q.append(body);
    // The first send empties the queue of a small body; the send is still
    // out, so the queue does not say it is all sent.
    OutputQueue::Sent r = q.send(p.server);
    EXPECT_EQ(r, OutputQueue::Sent::blocked);
    for (int rounds = 0; rounds < 100000 && r == OutputQueue::Sent::blocked; ++rounds) {
      const auto events = wait_events(poller, 5000);
      ASSERT_FALSE(events.empty());
      r = q.send(p.server);
    }
    ASSERT_EQ(r, OutputQueue::Sent::all);
    // Closed the moment the queue says so, as a connection does.
    close_socket(p.server);
    p.server = kNoSocket;
    reader.join();
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
  }
}

TEST(CompletionPort, AClosedSocketsRecordGoesWithItsLastCompletionUnreported) {
  // First made, last gone: its sockets close before it does.
  Poller poller;
  Pair p;
  ASSERT_NE(p.server, kNoSocket);
  ASSERT_TRUE(poller.take_connection(p.server, &target));
  char buf[16];
  EXPECT_LT(receive(p.server, buf, sizeof buf), 0);  // a zero-byte read is now out
  EXPECT_EQ(poller.live_records(), 1);
  close_socket(p.server);
  p.server = kNoSocket;
  // The cancelled read still completes; the record is freed then, and its
  // target hears nothing.
  EXPECT_EQ(poller.live_records(), 1);
  for (int i = 0; i < 50 && poller.live_records() > 0; ++i)
    EXPECT_TRUE(wait_events(poller, 100).empty());
  EXPECT_EQ(poller.live_records(), 0);
}

// Whatever the client has received within `quiet_ms` of quiet.
std::string read_for_now(SOCKET s, int quiet_ms) {
  const DWORD timeout = static_cast<DWORD>(quiet_ms);
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  std::string got;
  char buf[65536];
  int n = 0;
  while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

// A head and the start of the file after it go out in one send of a full
// copy, not the head alone first: one completion less per reply.
TEST(CompletionPort, AHeadAndTheStartOfItsFileGoAsOneSend) {
  // First made, last gone: its sockets close before it does.
  Poller poller;
  Pair p;
  ASSERT_NE(p.server, kNoSocket);
  ASSERT_TRUE(poller.take_connection(p.server, &target));
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  const std::string body = pattern(100000);
  OutputQueue q;
  q.append(head);
  q.append_file(test_support::file_of(body), 0, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(q.send(p.server), OutputQueue::Sent::blocked);
  ASSERT_EQ(wait_events(poller, 5000).size(), 1u);  // that send is done; no other is posted
  const std::string first = read_for_now(p.client, 300);
  EXPECT_EQ(first.size(), SocketRecord::kSendRoom);
  EXPECT_TRUE(first == (head + body).substr(0, SocketRecord::kSendRoom));

  EXPECT_EQ(send_until_stuck(q, p.server, poller, 1000), OutputQueue::Sent::all);
  EXPECT_TRUE(first + read_for_now(p.client, 300) == head + body);
}

// A file that ends before its length: the bytes before it still go out,
// then the queue says the reply is cut short.
TEST(CompletionPort, AFileThatEndsEarlyStillSendsWhatCameBeforeIt) {
  // First made, last gone: its sockets close before it does.
  Poller poller;
  Pair p;
  ASSERT_NE(p.server, kNoSocket);
  ASSERT_TRUE(poller.take_connection(p.server, &target));
  const common::FileRef file = test_support::file_of(pattern(100000));
  OutputQueue q;
  q.append("HEAD");
  q.append_file(file, 0, 100000);
  test_support::resize_file(file, 0);
  EXPECT_EQ(send_until_stuck(q, p.server, poller, 1000), OutputQueue::Sent::cut_short);
  EXPECT_EQ(read_for_now(p.client, 300), "HEAD");
}

// A close with a send still out to a client that reads nothing: the send is
// cancelled with it, so the record goes at once, not when (if ever) the
// client reads again; the client then reads what had reached it, in order,
// and the end.
TEST(CompletionPort, ACloseDoesNotWaitForAClientThatReadsNothing) {
  // First made, last gone: its sockets close before it does.
  Poller poller;
  Pair p;
  ASSERT_NE(p.server, kNoSocket);
  ASSERT_TRUE(poller.take_connection(p.server, &target));
  char none[1];
  EXPECT_LT(receive(p.server, none, sizeof none), 0);  // a read out too, as a connection has
  const std::string body = pattern(32 * 1024 * 1024);
  OutputQueue q;
  q.append(body);
  ASSERT_EQ(send_until_stuck(q, p.server, poller, 300), OutputQueue::Sent::blocked);
  ASSERT_FALSE(sends_done(p.server));
  close_socket(p.server);
  p.server = kNoSocket;
  for (int i = 0; i < 10 && poller.live_records() > 0; ++i) wait_events(poller, 100);
  EXPECT_EQ(poller.live_records(), 0);

  const DWORD timeout_ms = 10000;
  ::setsockopt(p.client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
               sizeof timeout_ms);
  std::string got;
  char buf[65536];
  int n = 0;
  while ((n = ::recv(p.client, buf, sizeof buf, 0)) > 0)
    got.append(buf, static_cast<std::size_t>(n));
  EXPECT_TRUE(n == 0 || ::WSAGetLastError() != WSAETIMEDOUT) << "the close never came";
  EXPECT_LT(got.size(), body.size());
  EXPECT_TRUE(body.compare(0, got.size(), got) == 0);
}

TEST(CompletionPort, AFailedSendFailsTheNextOne) {
  // First made, last gone: its sockets close before it does.
  Poller poller;
  Pair p;
  ASSERT_NE(p.server, kNoSocket);
  ASSERT_TRUE(poller.take_connection(p.server, &target));
  // The client goes with a reset: the sends after it fail, not block.
  linger reset{1, 0};
  ::setsockopt(p.client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
               sizeof reset);
  ::closesocket(p.client);
  p.client = INVALID_SOCKET;
  const std::string chunk = pattern(60000);
  OutputQueue::Sent r = OutputQueue::Sent::all;
  for (int rounds = 0; rounds < 1000; ++rounds) {
    OutputQueue q;
    q.append(chunk);
    r = q.send(p.server);
    if (r == OutputQueue::Sent::failed) break;
    wait_events(poller, 100);
  }
  EXPECT_EQ(r, OutputQueue::Sent::failed);
}

// A closing connection's record is retired while memory may have run out
// (a failed allocation is what often ends a connection): retiring, and
// freeing with the last completion, must allocate nothing.
TEST(CompletionPort, RecordsAreRetiredWithoutMemory) {
  Poller poller;
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < 40; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    ASSERT_NE(pairs.back()->server, kNoSocket);
    ASSERT_TRUE(poller.take_connection(pairs.back()->server, &target));
    char buf[16];
    EXPECT_LT(receive(pairs.back()->server, buf, sizeof buf), 0);  // a zero-byte read is out
  }
  common::faults::Schedule no_memory;
  common::faults::Rule every;
  every.call = common::faults::Call::allocate;
  every.times = common::faults::Rule::kEvery;
  every.fault = common::faults::Fault{common::faults::Fault::Kind::fail, 0, 0};
  no_memory.add(every);
  bool threw = false;
  {
    const common::faults::Armed armed(no_memory);
    try {
      for (const auto& p : pairs) {
        close_socket(p->server);
        p->server = kNoSocket;
      }
      Poller::Event events[16];
      for (int i = 0; i < 50 && poller.live_records() > 0; ++i) poller.wait(events, 16, 100);
    } catch (...) {
      threw = true;
    }
  }
  EXPECT_FALSE(threw);
  EXPECT_EQ(poller.live_records(), 0);
}

}  // namespace
}  // namespace http::net
