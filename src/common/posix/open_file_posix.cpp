#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/open_file.h"

namespace common {

void close_native_file(NativeFile file) {
  ::close(file);
}

std::int64_t read_at(NativeFile fd, char* buf, std::size_t n, std::int64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r =
        ::pread(fd, buf + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && got == 0) return -1;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<std::int64_t>(got);
}

std::int64_t size_at_end(NativeFile fd) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  return end < 0 ? -1 : static_cast<std::int64_t>(end);
}

OpenResult open_file(const std::string& path, FileSpares* spares) {
  using Failure = OpenResult::Failure;
  if (path.find('\0') != std::string::npos) return {FileRef(), Failure::open, EINVAL};
  // O_NONBLOCK is never cleared: it does nothing to regular files, and
  // anything else is refused before it is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {FileRef(), Failure::open, errno};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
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
