#include "common/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

namespace common {

OpenResult open_file(const std::string& path) {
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
  std::unique_ptr<OpenFile> file;
  try {
    file = std::make_unique<OpenFile>(fd, info);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return {FileRef(file.release()), Failure::none, 0};
}

}  // namespace common
