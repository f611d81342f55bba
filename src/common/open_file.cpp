#include "common/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace common {

bool OpenFile::shared_read(std::int64_t offset, std::int64_t length, std::string_view& out) {
  if (!info_.regular || info_.size <= 0 || length <= 0 || offset < 0) return false;
  const bool small = info_.size <= kSmallFile;
  if (!small && length > kSmallFile) return false;
  const auto kept_end = kept_offset_ + static_cast<std::int64_t>(kept_.size());
  const bool hit = kept_offset_ >= 0 && offset >= kept_offset_ &&
                   (offset + length <= kept_end || (small && kept_offset_ == 0));
  if (!hit) {
    // A small file whole; of a large one just the bytes asked for.
    kept_offset_ = small ? 0 : offset;
    kept_.resize(static_cast<std::size_t>(small ? info_.size : length));
    const std::int64_t got = read_at(fd_, kept_.data(), kept_.size(), kept_offset_);
    kept_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);  // the file ended early
  }
  const auto have = static_cast<std::int64_t>(kept_.size());
  const std::int64_t from = std::min(offset - kept_offset_, have);
  out = std::string_view(kept_).substr(static_cast<std::size_t>(from),
                                       static_cast<std::size_t>(std::min(length, have - from)));
  return true;
}

std::int64_t read_at(int fd, char* buf, std::size_t n, std::int64_t offset) {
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
