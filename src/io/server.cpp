// The listener and the accept loop: one thread of control per connection.

#include "io/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <csignal>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "io/connection.h"

namespace http {
namespace {

constexpr std::size_t kConnectionStack = 256 * 1024;

std::string address_text(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  char text[INET6_ADDRSTRLEN + 16];
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    std::snprintf(text, sizeof text, "%s:%d", host, ntohs(a.sin_port));
    return text;
  }
  const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ss);
  if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
    // An IPv4 client on the dual-stack socket is shown as IPv4.
    ::inet_ntop(AF_INET, reinterpret_cast<const char*>(&a6.sin6_addr) + 12, host, sizeof host);
    std::snprintf(text, sizeof text, "%s:%d", host, ntohs(a6.sin6_port));
    return text;
  }
  ::inet_ntop(AF_INET6, &a6.sin6_addr, host, sizeof host);
  std::snprintf(text, sizeof text, "[%s]:%d", host, ntohs(a6.sin6_port));
  return text;
}

// Linux copies these to every socket accept(2) returns, so setting them on
// the listener once saves five system calls per connection.
void set_connection_options(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = 15, interval = 15, count = 9;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

struct SharedServing {
  Handler handler;
  LogFn log;
};

struct ConnectionJob {
  UniqueFd fd;
  std::string remote;
};

// Threads that have finished a connection wait here for the next one, so a
// client that connects once per request does not pay for a new thread each
// time. Only a bounded number wait; the rest end.
class ThreadCache {
 public:
  static constexpr std::size_t kMaxIdle = 64;

  // Gives the job to a waiting thread; false when none is waiting.
  bool hand_over(std::unique_ptr<ConnectionJob>& job) {
    std::unique_lock<std::mutex> lock(mu_);
    if (idle_.empty()) return false;
    std::shared_ptr<Slot> slot = std::move(idle_.back());
    idle_.pop_back();
    slot->job = std::move(job);
    // Wake the thread after unlocking, so it does not block on our mutex;
    // the shared slot outlives a thread that wakes early and leaves.
    lock.unlock();
    slot->cv.notify_one();
    return true;
  }

  // Called by a thread whose connection ended: the next job, or null when
  // the thread should end.
  std::unique_ptr<ConnectionJob> wait_for_job() {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_ || idle_.size() >= kMaxIdle) return nullptr;
    auto slot = std::make_shared<Slot>();
    idle_.push_back(slot);
    slot->cv.wait(lock, [&] { return slot->job != nullptr || slot->closed; });
    return std::move(slot->job);
  }

  // Serving has ended: waiting threads end, busy ones end after their
  // connection.
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (const std::shared_ptr<Slot>& slot : idle_) {
      slot->closed = true;
      slot->cv.notify_one();
    }
    idle_.clear();
  }

 private:
  struct Slot {
    std::condition_variable cv;
    std::unique_ptr<ConnectionJob> job;
    bool closed = false;
  };
  std::mutex mu_;
  std::vector<std::shared_ptr<Slot>> idle_;
  bool closed_ = false;
};

struct ThreadStart {
  std::unique_ptr<ConnectionJob> job;
  std::shared_ptr<const SharedServing> shared;
  std::shared_ptr<ThreadCache> cache;
};

void* connection_thread(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  std::unique_ptr<ConnectionJob> job = std::move(start->job);
  while (job) {
    serve_connection(std::move(job->fd), std::move(job->remote), start->shared->handler,
                     start->shared->log);
    job = start->cache->wait_for_job();
  }
  return nullptr;
}

// Starts a detached thread with a small fixed stack, so thousands of idle
// kept-alive connections fit in memory.
bool start_connection_thread(std::unique_ptr<ThreadStart> start) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, kConnectionStack);
  pthread_t tid;
  int rc = ::pthread_create(&tid, &attr, &connection_thread, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  start.release();
  return true;
}

ListenResult listen_failure(std::string_view step, int err) {
  ListenResult r;
  r.error = "listen tcp :18123: ";
  r.error.append(step);
  r.error.append(": ");
  r.error.append(system_message(err));
  return r;
}

ListenResult finish_listener(UniqueFd fd) {
  set_connection_options(fd.get());
  if (::listen(fd.get(), INT_MAX) != 0) return listen_failure("listen", errno);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return listen_failure("getsockname", errno);
  ListenResult r;
  Listener l;
  l.local_address = address_text(ss);
  if (ss.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_UNSPECIFIED(&a6.sin6_addr))
      l.local_address = "[::]:" + std::to_string(ntohs(a6.sin6_port));
  }
  l.fd = std::move(fd);
  r.listener = std::move(l);
  return r;
}

}  // namespace

ListenResult open_listener(std::string_view port_text) {
  int port = std::atoi(std::string(port_text).c_str());
  int one = 1, zero = 0;
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.valid() && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0) {
    // SO_REUSEADDR lets a restarted server bind while old connections sit in
    // TIME_WAIT; on Linux it does not let a second listener share the port.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
      return listen_failure("setsockopt", errno);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return listen_failure("bind", errno);
    return finish_listener(std::move(fd));
  }
  // No IPv6 (or no dual-stack sockets) on this host: IPv4 on all addresses.
  fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return listen_failure("socket", errno);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return listen_failure("setsockopt", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return listen_failure("bind", errno);
  return finish_listener(std::move(fd));
}

ListenResult open_loopback_listener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return listen_failure("socket", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return listen_failure("bind", errno);
  return finish_listener(std::move(fd));
}

int listener_port(const Listener& listener) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

AcceptFailure classify_accept_error(int err) {
  switch (err) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
    case ETIMEDOUT:
      return AcceptFailure::transient;
    // The pending connection failed before it was taken (Linux reports the
    // network errors of the new socket here); the listener is fine.
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptFailure::drop;
    default:
      return AcceptFailure::fatal;
  }
}

std::string backoff_text(std::chrono::milliseconds delay) {
  if (delay >= std::chrono::seconds(1) && delay.count() % 1000 == 0)
    return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

std::string serve_connections(Listener& listener, Handler handler, LogFn log) {
  auto shared =
      std::make_shared<const SharedServing>(SharedServing{std::move(handler), std::move(log)});
  auto cache = std::make_shared<ThreadCache>();
  // sendfile(2) has no MSG_NOSIGNAL: a client that resets mid-reply must fail
  // the write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::chrono::milliseconds delay{0};
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listener.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      std::string text =
          "accept tcp " + listener.local_address + ": accept: " + system_message(err);
      switch (classify_accept_error(err)) {
        case AcceptFailure::drop:
          continue;
        case AcceptFailure::transient:
          delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(delay * 2, std::chrono::milliseconds(1000));
          shared->log("http: Accept error: " + text + "; retrying in " + backoff_text(delay));
          std::this_thread::sleep_for(delay);
          continue;
        case AcceptFailure::fatal:
          listener.fd.reset();
          cache->close();
          return text;
      }
    }
    delay = std::chrono::milliseconds(0);
    auto job = std::make_unique<ConnectionJob>();
    job->fd.reset(fd);
    job->remote = address_text(ss);
    if (cache->hand_over(job)) continue;
    auto start = std::make_unique<ThreadStart>();
    start->job = std::move(job);
    start->shared = shared;
    start->cache = cache;
    if (!start_connection_thread(std::move(start))) {
      // Out of threads: the connection is dropped (closed by the job's
      // destructor) and the loop pauses as for a reached limit.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace http
