// The POSIX side of system errors, the file system, console text, randomness
// and process settings.

#include <fcntl.h>
#include <malloc.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/console.h"
#include "common/file_system.h"
#include "common/random.h"
#include "common/system_error.h"

namespace common {

const int kErrorInvalidArgument = EINVAL;
const int kErrorNotSeekable = ESPIPE;
const char kPathSeparator = '/';

int last_system_error() {
  return errno;
}

std::string system_message(int code) {
  return std::system_category().message(code);
}

bool is_does_not_exist(int code) {
  return code == ENOENT || code == ENOTDIR;
}

int query_status(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 ? 0 : errno;
}

int create_folder(const char* path) {
  return ::mkdir(path, 0777) == 0 ? 0 : errno;
}

namespace {

void write_all(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace

void write_standard_output(std::string_view text) {
  write_all(STDOUT_FILENO, text);
}

void write_standard_error(std::string_view text) {
  write_all(STDERR_FILENO, text);
}

std::tm local_time(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  return tm;
}

void prepare_process() {
  // Before anything is written: a closed pipe on standard output or error
  // must fail that write, not end the process before it listens. Writes to
  // clients need the same (sendfile has no flag to ask for it).
  ::signal(SIGPIPE, SIG_IGN);
  // Buffers for very large request heads come straight from the host and go
  // back to it when freed, instead of staying in the allocator's pools.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // One allocator arena per thread that serves (the event loops): each more
  // would reserve address space of its own that an address-space limit
  // counts long before memory runs out.
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::thread::hardware_concurrency() > 0
                                              ? std::thread::hardware_concurrency()
                                              : 1));
}

// getrandom(2), falling back to /dev/urandom on kernels without the call.
bool fill_random(unsigned char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = getrandom(buf + got, len - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == len) return true;

  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (got < len) {
    const ssize_t n = read(fd, buf + got, len - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  return got == len;
}

}  // namespace common
