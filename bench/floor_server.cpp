// The floor for small replies over loopback: a server that does nothing but
// wait for a blank line and answer it with canned bytes. Its CPU per request
// is what the kernel's TCP path and one event loop cost for that traffic, so
// a real server's figure divided by it shows how much is left to win.
//
//   floor_server PORT REPLY [CLOSE_PORT CLOSE_REPLY]
//
// REPLY is the exact reply (head and body) sent for every request head, that
// is every "\r\n\r\n"; nothing of the request is looked at. On CLOSE_PORT each
// connection gets one CLOSE_REPLY and is then closed. A "Date: " value in a
// reply's head is rewritten once a second so the replies stay truthful.
//
// Per request it makes one read and one sendmsg, and epoll_wait once per batch
// of ready connections; per connection accept4, close and one epoll_ctl, which
// a closing connection skips when its request was there as it was accepted.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kMaxEvents = 256;
// Replies owed to one connection that go out in one sendmsg (pipelining).
constexpr int kMaxIov = 64;

struct Reply {
  std::string bytes;
  std::size_t date_at = std::string::npos;  // where the Date value starts
  bool close_after = false;
};

struct Conn {
  const Reply* reply = nullptr;  // null: the descriptor is not a connection
  int matched = 0;               // bytes of "\r\n\r\n" seen at the end so far
  std::size_t owed = 0;          // replies not yet fully sent
  std::size_t sent = 0;          // bytes of the first owed reply already sent
  bool done_reading = false;     // a close-after connection has its request
};

std::vector<Conn> conns;  // indexed by descriptor
int epfd = -1;

bool load_reply(const char* path, bool close_after, Reply& r) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  r.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  r.close_after = close_after;
  const std::size_t head_end = r.bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  const std::size_t date = r.bytes.find("\r\nDate: ");
  // "Thu, 17 Dec 2026 01:35:53 GMT" is 29 bytes.
  if (date < head_end && date + 8 + 29 <= head_end) r.date_at = date + 8;
  return true;
}

// clock_gettime with a coarse clock is answered in the vDSO: no system call.
void refresh_dates(Reply* replies, int count) {
  static time_t shown = 0;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec == shown) return;
  shown = now.tv_sec;
  tm parts{};
  ::gmtime_r(&now.tv_sec, &parts);
  char text[32];
  if (std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts) != 29) return;
  // A reply half-sent across a second boundary may mix two dates' digits;
  // the value keeps its form, which is all a client checks.
  for (int i = 0; i < count; ++i) {
    if (replies[i].date_at != std::string::npos) {
      std::memcpy(replies[i].bytes.data() + replies[i].date_at, text, 29);
    }
  }
}

int listen_on(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted sockets inherit it: no setsockopt per connection.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A connection comes only with its request: one wake-up and no empty read.
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void drop(int fd) {
  conns[static_cast<std::size_t>(fd)] = Conn{};
  ::close(fd);  // also takes it out of the epoll set
}

// Counts the request heads that end in data; the terminator may be split
// across reads.
std::size_t count_heads(Conn& c, const char* p, std::size_t n) {
  std::size_t heads = 0;
  int m = c.matched;
  for (std::size_t i = 0; i < n; ++i) {
    const char ch = p[i];
    if (ch == '\n' && (m == 1 || m == 3)) {
      if (++m == 4) {
        ++heads;
        m = 0;
      }
    } else if (ch == '\r') {
      m = m == 2 ? 3 : 1;
    } else {
      m = 0;
    }
  }
  c.matched = m;
  return heads;
}

// Sends what is owed; false once the connection is gone.
bool flush(int fd, Conn& c) {
  const std::string& bytes = c.reply->bytes;
  const std::size_t len = bytes.size();
  while (c.owed > 0) {
    iovec iov[kMaxIov];
    int count = 0;
    for (std::size_t k = 0; k < c.owed && count < kMaxIov; ++k, ++count) {
      const std::size_t from = k == 0 ? c.sent : 0;
      iov[count].iov_base = const_cast<char*>(bytes.data() + from);
      iov[count].iov_len = len - from;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;  // the next EPOLLOUT edge resumes
      drop(fd);
      return false;
    }
    const std::size_t wanted = len * static_cast<std::size_t>(count) - c.sent;
    const std::size_t total = c.sent + static_cast<std::size_t>(n);
    c.owed -= total / len;
    c.sent = total % len;
    // A short send means a full socket buffer; the kernel reports space.
    if (static_cast<std::size_t>(n) < wanted) return true;
  }
  if (c.reply->close_after) {
    drop(fd);
    return false;
  }
  return true;
}

// One read per readiness: a read that does not fill the buffer drained the
// socket, and data arriving after it raises a new edge. Once the peer's end
// is announced no edge follows it, so the end is read now.
bool on_readable(int fd, Conn& c, bool peer_ended) {
  static char buf[16384];
  std::size_t heads = 0;
  bool ended = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      heads += count_heads(c, buf, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) == sizeof buf || peer_ended) continue;
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    ended = true;  // end of stream or error
    break;
  }
  if (c.reply->close_after && heads > 0) {
    heads = c.done_reading ? 0 : 1;
    c.done_reading = true;
  }
  c.owed += heads;
  if (heads > 0 && !flush(fd, c)) return false;
  if (ended) {
    drop(fd);
    return false;
  }
  return true;
}

void on_accept(int listener, const Reply& reply) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or out of descriptors: the next connection retries
    }
    if (static_cast<std::size_t>(fd) >= conns.size()) conns.resize(fd * 2 + 64);
    Conn& c = conns[static_cast<std::size_t>(fd)];
    c = Conn{};
    c.reply = &reply;
    // Clients send their request right after connecting: it is often here
    // already, and a connection answered and closed never needs epoll.
    if (!on_readable(fd, c, false)) continue;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.fd = fd;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) drop(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s PORT REPLY [CLOSE_PORT CLOSE_REPLY]\n", argv[0]);
    return 2;
  }
  const int listeners = argc == 5 ? 2 : 1;
  Reply replies[2];
  int listen_fds[2] = {-1, -1};
  epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) {
    std::perror("floor_server: epoll_create1");
    return 1;
  }
  for (int i = 0; i < listeners; ++i) {
    const char* port = argv[1 + 2 * i];
    const char* path = argv[2 + 2 * i];
    if (!load_reply(path, i == 1, replies[i])) {
      std::fprintf(stderr, "floor_server: %s holds no reply head\n", path);
      return 2;
    }
    listen_fds[i] = listen_on(std::atoi(port));
    if (listen_fds[i] < 0) {
      std::fprintf(stderr, "floor_server: cannot listen on 127.0.0.1:%s: %s\n", port,
                   std::strerror(errno));
      return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.fd = listen_fds[i];
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, listen_fds[i], &ev) != 0) {
      std::perror("floor_server: epoll_ctl");
      return 1;
    }
  }
  conns.resize(1024);

  epoll_event events[kMaxEvents];
  for (;;) {
    const int ready = ::epoll_wait(epfd, events, kMaxEvents, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::perror("floor_server: epoll_wait");
      return 1;
    }
    refresh_dates(replies, listeners);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listen_fds[0] || fd == listen_fds[1]) {
        on_accept(fd, replies[fd == listen_fds[0] ? 0 : 1]);
        continue;
      }
      Conn& c = conns[static_cast<std::size_t>(fd)];
      if (c.reply == nullptr) continue;
      const std::uint32_t e = events[i].events;
      const std::size_t owed_before = c.owed;
      const bool ended = (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
      if (((e & EPOLLIN) != 0 || ended) && !on_readable(fd, c, ended)) continue;
      // Bytes owed from an earlier short send, unless the read just tried.
      if ((e & EPOLLOUT) != 0 && owed_before > 0 && c.owed == owed_before) flush(fd, c);
    }
  }
}
