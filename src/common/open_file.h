#pragma once

// An open file shared by the requests that use it, and the seam through which
// handlers open files.

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// Owns one descriptor opened for reading and what one examination of it
// reported. Reference counted, without atomics: a file belongs to the one
// thread that opened it (an event loop, or a test).
class OpenFile {
 public:
  struct Info {
    bool regular = false;
    std::int64_t size = 0;  // as reported; 0 also for files whose length is unknown
    std::int64_t mtime_sec = 0;
    std::int32_t mtime_nsec = 0;
  };

  OpenFile(int fd, const Info& info) : fd_(fd), info_(info) {}
  ~OpenFile() { ::close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }
  const Info& info() const { return info_; }

  // Files up to this size are read whole, once; of larger files the bytes
  // read last are kept. Either way the requests that use this open file
  // (those of one pass of a loop) share what was read.
  static constexpr std::int64_t kSmallFile = 16 * 1024;
  // The bytes [offset, offset + length) of a regular file, as far as the
  // file has them (fewer when it ended early); false for any other file.
  // For a small file, or with a length of at most kSmallFile.
  bool shared_read(std::int64_t offset, std::int64_t length, std::string_view& out);

  void retain() { ++refs_; }
  void release() {
    if (--refs_ == 0) delete this;
  }

 private:
  int fd_;
  Info info_;
  std::uint32_t refs_ = 0;
  std::int64_t kept_offset_ = -1;  // of `kept_`; -1 while nothing is kept
  std::string kept_;
};

// A counted reference to an OpenFile; the file closes with the last one.
class FileRef {
 public:
  FileRef() = default;
  explicit FileRef(OpenFile* f) : f_(f) {
    if (f_) f_->retain();
  }
  FileRef(const FileRef& o) : FileRef(o.f_) {}
  FileRef(FileRef&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  FileRef& operator=(FileRef o) noexcept {
    std::swap(f_, o.f_);
    return *this;
  }
  ~FileRef() {
    if (f_) f_->release();
  }

  explicit operator bool() const { return f_ != nullptr; }
  OpenFile* get() const { return f_; }
  OpenFile* operator->() const { return f_; }

 private:
  OpenFile* f_ = nullptr;
};

// Reads up to n bytes at `offset` of the file, retrying interrupted reads:
// the count (fewer only at the end of the file, or when a read failed after
// some bytes), or -1 when the first read failed.
std::int64_t read_at(int fd, char* buf, std::size_t n, std::int64_t offset);

// The outcome of opening a file: the file, or which step failed and its errno.
struct OpenResult {
  enum class Failure { none, open, examine };
  FileRef file;
  Failure failure = Failure::none;
  int error = 0;
};

// Opens files for reading without waiting (a FIFO without a writer would
// otherwise hold the thread), follows links, and examines what it opened. A
// path holding a NUL fails with EINVAL: the C interfaces would cut it short
// and name another file. Implementations may hand out one open file to
// several callers.
class FileOpener {
 public:
  virtual ~FileOpener() = default;
  virtual OpenResult open(const std::string& path) = 0;
};

// Opens every file anew.
OpenResult open_file(const std::string& path);

class DirectOpener final : public FileOpener {
 public:
  OpenResult open(const std::string& path) override { return open_file(path); }
};

}  // namespace common
