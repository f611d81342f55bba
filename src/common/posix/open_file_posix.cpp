#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/host_faults.h"
#include "common/open_file.h"

namespace common {
namespace {

// The host calls below, each of which the fault seam may fail (or cut
// short, or make report another size) in test and fuzz builds.
[[maybe_unused]] bool fails_by_fault(faults::Call call) {
  if constexpr (faults::kBuilt) {
    const faults::Fault f = faults::injected(call);
    if (!f.fails()) return false;
    errno = f.error;
    return true;
  }
  return false;
}

ssize_t read_file_at(int fd, char* buf, std::size_t n, off_t offset) {
  if constexpr (faults::kBuilt) {
    const faults::Fault f = faults::injected(faults::Call::read);
    if (f.fails()) {
      errno = f.error;
      return -1;
    }
    n = f.shorten(n);
  }
  return ::pread(fd, buf, n, offset);
}

int open_path(const char* path) {
  if constexpr (faults::kBuilt) {
    if (fails_by_fault(faults::Call::open)) return -1;
  }
  return ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

int examine(int fd, struct stat& st) {
  if constexpr (faults::kBuilt) {
    const faults::Fault f = faults::injected(faults::Call::examine);
    if (f.fails()) {
      errno = f.error;
      return -1;
    }
    const int r = ::fstat(fd, &st);
    // The file as it is a moment later: grown, or shrunk (never below 0).
    if (r == 0 && f.kind == faults::Fault::Kind::resize)
      st.st_size = st.st_size + f.amount < 0 ? 0 : st.st_size + f.amount;
    return r;
  }
  return ::fstat(fd, &st);
}

off_t seek_end(int fd) {
  if constexpr (faults::kBuilt) {
    if (fails_by_fault(faults::Call::measure)) return -1;
  }
  return ::lseek(fd, 0, SEEK_END);
}

}  // namespace

void close_native_file(NativeFile file) {
  ::close(file);
}

std::int64_t read_at(NativeFile fd, char* buf, std::size_t n, std::int64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r =
        read_file_at(fd, buf + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && got == 0) return -1;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<std::int64_t>(got);
}

std::int64_t size_at_end(NativeFile fd) {
  const off_t end = seek_end(fd);
  return end < 0 ? -1 : static_cast<std::int64_t>(end);
}

OpenResult open_file(const std::string& path, FileSpares* spares) {
  using Failure = OpenResult::Failure;
  if (path.find('\0') != std::string::npos) return {FileRef(), Failure::open, EINVAL};
  // O_NONBLOCK is never cleared: it does nothing to regular files, and
  // anything else is refused before it is read.
  // An open cut short by a signal says nothing about the file: it is made
  // again, as reads are.
  int fd = open_path(path.c_str());
  while (fd < 0 && errno == EINTR) fd = open_path(path.c_str());
  if (fd < 0) return {FileRef(), Failure::open, errno};
  struct stat st;
  if (examine(fd, st) != 0) {
    int err = errno;
    ::close(fd);
    return {FileRef(), Failure::examine, err};
  }
  OpenFile::Info info;
  info.regular = S_ISREG(st.st_mode);
  info.size = static_cast<std::int64_t>(st.st_size);
  info.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  info.mtime_nsec = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  return {FileRef(OpenFile::make(fd, info, spares)), Failure::none, 0};
}

}  // namespace common
