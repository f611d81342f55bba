// The ceiling for large-file throughput over loopback: the same file pushed
// through bare sockets with no HTTP at all, once with sendfile and once with
// pread + write of 64 KiB, while receivers drain with 8 KiB reads.
//
//   bare_loop FILE SECONDS [STREAMS=4] [SEND_CPU=0] [RECV_CPU=1]
//
// Prints one line per body path: "sendfile <MiB/s>" and "pread_write <MiB/s>".

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kCopyPiece = 64 * 1024;
constexpr std::size_t kReceivePiece = 8 * 1024;

enum class BodyPath { sendfile, pread_write };

struct Shared {
  const char* file_path = nullptr;
  off_t file_size = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<std::uint64_t> received{0};
};

// Pinning is best effort: on a one-core machine the figures are still useful.
void pin_to(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) != 0) {
    std::fprintf(stderr, "bare_loop: cannot pin a thread to CPU %d\n", cpu);
  }
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Sends the whole file again and again until told to stop; a peer that goes
// away ends the stream too.
void sender(Shared& s, int sock, BodyPath path, int cpu) {
  pin_to(cpu);
  int file = ::open(s.file_path, O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    s.failed = true;
    ::close(sock);
    return;
  }
  std::vector<char> piece(kCopyPiece);
  bool ok = true;
  while (ok && !s.stop.load(std::memory_order_relaxed)) {
    off_t off = 0;
    while (ok && off < s.file_size) {
      if (path == BodyPath::sendfile) {
        ssize_t n = ::sendfile(sock, file, &off, static_cast<std::size_t>(s.file_size - off));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
      } else {
        ssize_t n = ::pread(file, piece.data(), piece.size(), off);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0 && write_all(sock, piece.data(), static_cast<std::size_t>(n));
        if (ok) off += n;
      }
    }
  }
  if (!ok) s.failed = true;
  ::close(file);
  ::shutdown(sock, SHUT_WR);
  ::close(sock);
}

void receiver(Shared& s, int sock, int cpu) {
  pin_to(cpu);
  char buf[kReceivePiece];
  for (;;) {
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.received.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
  }
  ::close(sock);
}

int connect_to(const sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs one body path for `seconds` and returns MiB/s, or a negative value
// when the loop could not be set up.
double measure(const char* file_path, off_t file_size, BodyPath path, double seconds, int streams,
               int send_cpu, int recv_cpu) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, streams) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener);
    return -1;
  }

  Shared s;
  s.file_path = file_path;
  s.file_size = file_size;
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) {
    int client = connect_to(addr);
    int server = client < 0 ? -1 : ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (server < 0) {
      if (client >= 0) ::close(client);
      s.failed = true;
      break;
    }
    int one = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    threads.emplace_back(receiver, std::ref(s), client, recv_cpu);
    threads.emplace_back(sender, std::ref(s), server, path, send_cpu);
  }
  ::close(listener);

  // The first quarter second is warm-up: connections reach full window.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t before = s.received.load();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t after = s.received.load();
  const auto end = std::chrono::steady_clock::now();
  s.stop = true;
  for (std::thread& t : threads) t.join();
  if (s.failed) return -1;

  const double elapsed = std::chrono::duration<double>(end - start).count();
  return static_cast<double>(after - before) / (1024.0 * 1024.0) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE SECONDS [STREAMS=4] [SEND_CPU=0] [RECV_CPU=1]\n", argv[0]);
    return 2;
  }
  const char* file_path = argv[1];
  const double seconds = std::atof(argv[2]);
  const int streams = argc > 3 ? std::atoi(argv[3]) : 4;
  const int send_cpu = argc > 4 ? std::atoi(argv[4]) : 0;
  const int recv_cpu = argc > 5 ? std::atoi(argv[5]) : 1;
  struct stat st;
  if (::stat(file_path, &st) != 0 || st.st_size <= 0 || seconds <= 0 || streams <= 0) {
    std::fprintf(stderr, "bare_loop: need a non-empty file, SECONDS > 0 and STREAMS > 0\n");
    return 2;
  }

  const struct {
    const char* name;
    BodyPath path;
  } loops[] = {{"sendfile", BodyPath::sendfile}, {"pread_write", BodyPath::pread_write}};
  for (const auto& loop : loops) {
    double mibps = measure(file_path, st.st_size, loop.path, seconds, streams, send_cpu, recv_cpu);
    if (mibps < 0) {
      std::fprintf(stderr, "bare_loop: the %s loop failed\n", loop.name);
      return 1;
    }
    std::printf("%s %.1f\n", loop.name, mibps);
    std::fflush(stdout);
  }
  return 0;
}
