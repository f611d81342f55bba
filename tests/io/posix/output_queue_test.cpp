// The output queue over a real socket: everything arrives in order however
// little the socket takes at a time.

#include "io/output_queue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"

namespace {

using http::OutputQueue;

// A connected pair with small buffers, the sending end non-blocking.
struct Pair {
  int out = -1, in = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    out = fds[0];
    in = fds[1];
    int small = 4096;
    ::setsockopt(out, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(in, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::fcntl(out, F_SETFL, O_NONBLOCK);
  }
  ~Pair() {
    ::close(out);
    ::close(in);
  }
  std::string read_available() {
    std::string got;
    char buf[65536];
    pollfd p{in, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

// Sends until the queue is empty or stops for a reason other than a full
// socket, draining the other end in between; returns how it ended.
OutputQueue::Sent send_all(OutputQueue& q, Pair& p, std::string& received) {
  for (int rounds = 0; rounds < 100000; ++rounds) {
    const OutputQueue::Sent r = q.send(p.out);
    if (r != OutputQueue::Sent::blocked) {
      received += p.read_available();
      return r;
    }
    received += p.read_available();
  }
  return OutputQueue::Sent::blocked;
}

TEST(OutputQueue, BytesFilesAndSlotsArriveInOrder) {
  std::string big_file;
  for (int i = 0; i < 300000; ++i) big_file.push_back(static_cast<char>('A' + i % 26));
  const std::string small_file = "small file bytes";
  Pair p;
  OutputQueue q;
  std::string expected;
  q.append("head one\r\n");
  expected += "head one\r\n";
  q.append_file(test_support::file_of(small_file), 6, 4);  // read at once, joins the bytes
  expected += "file";
  const std::size_t slot = q.reserve_slot();
  q.append(std::string(100000, 'x'));
  q.append_file(test_support::file_of(big_file), 1000, 250000);  // sent from the file
  q.append("tail");
  std::string received;
  // Nothing passes the slot until it is filled.
  EXPECT_EQ(q.send(p.out), OutputQueue::Sent::blocked);
  received += p.read_available();
  EXPECT_EQ(received, expected);
  q.fill_slot(slot, "late head\r\n");
  expected += "late head\r\n" + std::string(100000, 'x') + big_file.substr(1000, 250000) + "tail";
  EXPECT_EQ(send_all(q, p, received), OutputQueue::Sent::all);
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(q.empty());
}

// A file shorter than its range cuts the reply where the file ends.
TEST(OutputQueue, AFileThatEndsEarlyCutsTheReply) {
  for (std::int64_t length : {std::int64_t{100}, std::int64_t{100000}}) {
    SCOPED_TRACE(length);
    Pair p;
    OutputQueue q;
    q.append("head\r\n");
    q.append_file(test_support::file_of(std::string(50, 'f')), 0, length);
    q.append("next reply");
    std::string received;
    EXPECT_EQ(send_all(q, p, received), OutputQueue::Sent::cut_short);
    EXPECT_EQ(received, "head\r\n" + std::string(50, 'f'));
  }
}

// A connected pair over loopback TCP, the sending end as a connection's:
// non-blocking, no send delay.
struct TcpPair {
  int out = -1, in = -1;
  TcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    in = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(in, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    out = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    const int one = 1;
    ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(out, F_SETFL, O_NONBLOCK);
  }
  ~TcpPair() {
    ::close(out);
    ::close(in);
  }
  // Bytes the sending end holds back, not yet sent at all.
  int unsent() const {
    int n = -1;
    EXPECT_EQ(::ioctl(out, SIOCOUTQNSD, &n), 0);
    return n;
  }
};

// Gives its pieces, then the end.
class PiecesSource final : public http::BodySource {
 public:
  explicit PiecesSource(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}
  Piece next() override { return at_ < pieces_.size() ? pieces_[at_++] : Piece{}; }

 private:
  std::vector<Piece> pieces_;
  std::size_t at_ = 0;
};

http::BodySource::Piece bytes_piece(std::string_view b) {
  http::BodySource::Piece p;
  p.kind = http::BodySource::Piece::Kind::bytes;
  p.bytes = b;
  return p;
}

// The last bytes of what is queued are never held back for more that does
// not come: held, they would wait for the host's cork timer (200 ms on
// Linux), which every multipart reply used to.
TEST(OutputQueue, NothingIsHeldBackOnceTheQueueIsSent) {
  const common::FileRef large = test_support::file_of(std::string(100000, 'L'));
  const common::FileRef small = test_support::file_of("small");
  struct Case {
    const char* name;
    std::function<void(OutputQueue&)> fill;
  };
  const Case cases[] = {
      {"bytes", [](OutputQueue& q) { q.append("head\r\n\r\nbody"); }},
      {"head and a small file",
       [&](OutputQueue& q) {
         q.append("head\r\n\r\n");
         q.append_file(small, 0, 5);
       }},
      {"head and a large file",
       [&](OutputQueue& q) {
         q.append("head\r\n\r\n");
         q.append_file(large, 0, 100000);
       }},
      {"a body made as it goes, bytes last",
       [](OutputQueue& q) {
         q.append("head\r\n\r\n");
         q.append_source(std::make_unique<PiecesSource>(std::vector<http::BodySource::Piece>{
                             bytes_piece("--part\r\n"), bytes_piece("--end--\r\n")}),
                         17);
       }},
      {"a made body, then another reply",
       [](OutputQueue& q) {
         q.append("head\r\n\r\n");
         q.append_source(std::make_unique<PiecesSource>(
                             std::vector<http::BodySource::Piece>{bytes_piece("--end--\r\n")}),
                         9);
         q.append("next head\r\n\r\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair p;
    OutputQueue q;
    c.fill(q);
    EXPECT_EQ(q.send(p.out), OutputQueue::Sent::all);
    EXPECT_EQ(p.unsent(), 0);
  }
}

// Bytes before a head that waits for an unread request body go out at once:
// the head may wait on the client for as long as it likes.
TEST(OutputQueue, BytesBeforeAnUnfilledSlotAreNotHeldBack) {
  TcpPair p;
  OutputQueue q;
  q.append("the previous reply");
  q.reserve_slot();
  q.append("body");
  EXPECT_EQ(q.send(p.out), OutputQueue::Sent::blocked);
  EXPECT_EQ(p.unsent(), 0);
}

}  // namespace
