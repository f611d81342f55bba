#pragma once

// An open file shared by the requests that use it, and the seam through which
// handlers open files.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "native_file.h"  // the platform's, chosen by the build

namespace common {

// Closes a handle; failures are of no use to anyone here.
void close_native_file(NativeFile file);

class FileSpares;

// Owns one host handle opened for reading and what one examination of it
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

  OpenFile(NativeFile handle, const Info& info) : handle_(handle), info_(info) {}
  ~OpenFile() {
    if (open_) close_native_file(handle_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  NativeFile handle() const { return handle_; }
  const Info& info() const { return info_; }

  // Files up to this size are read whole, once; of larger files the bytes
  // read last are kept. Either way the requests that use this open file
  // (those of one pass of a loop) share what was read.
  static constexpr std::int64_t kSmallFile = 16 * 1024;
  // The bytes [offset, offset + length) of a regular file, as far as the
  // file has them (fewer when it ended early); false for any other file.
  // For a small file, or with a length of at most kSmallFile. `out` lasts
  // until the next call.
  bool shared_read(std::int64_t offset, std::int64_t length, std::string_view& out);

  // A file object for a handle just opened, taken from `spares` when they
  // hold one (and given back to them when it closes), else new. It owns the
  // handle: when no object can be had, the handle is closed and bad_alloc
  // thrown.
  static OpenFile* make(NativeFile handle, const Info& info, FileSpares* spares = nullptr);

  void retain() { ++refs_; }
  // The last release closes the handle.
  void release() {
    if (--refs_ == 0) recycle();
  }

 private:
  friend class FileSpares;
  void recycle();

  NativeFile handle_;
  Info info_;
  FileSpares* home_ = nullptr;  // where the object goes when the file closes
  bool open_ = true;
  std::uint32_t refs_ = 0;
  std::int64_t kept_offset_ = -1;  // of `kept_`; -1 while nothing is kept
  std::string kept_;
};

// File objects of closed files, set aside with the room their bytes had, so
// that a file opened again in every pass of a busy loop allocates nothing.
// Owned by one thread's event loop (or a test); the files made from them
// must close before it goes, and it frees what it holds when it goes.
class FileSpares {
 public:
  FileSpares() = default;
  ~FileSpares() { drop(); }
  FileSpares(const FileSpares&) = delete;
  FileSpares& operator=(const FileSpares&) = delete;

  // Frees what is set aside (a loop that has gone quiet).
  void drop();

 private:
  friend class OpenFile;
  static constexpr std::size_t kMax = 8;
  OpenFile* list_[kMax] = {};
  std::size_t count_ = 0;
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
std::int64_t read_at(NativeFile file, char* buf, std::size_t n, std::int64_t offset);

// Positions at the end: the size, or -1 (the code in last_system_error()).
std::int64_t size_at_end(NativeFile file);

// The outcome of opening a file: the file, or which step failed and its
// system error code.
struct OpenResult {
  enum class Failure { none, open, examine };
  FileRef file;
  Failure failure = Failure::none;
  int error = 0;
};

// Opens files for reading without waiting (a FIFO without a writer would
// otherwise hold the thread), follows links, and examines what it opened. A
// path holding a NUL fails as an invalid argument: the host's interfaces
// would cut it short and name another file. Implementations may hand out one
// open file to several callers.
class FileOpener {
 public:
  virtual ~FileOpener() = default;
  virtual OpenResult open(const std::string& path) = 0;
};

// Opens every file anew (the platform's part); its object comes from
// `spares` when given.
OpenResult open_file(const std::string& path, FileSpares* spares = nullptr);

class DirectOpener final : public FileOpener {
 public:
  OpenResult open(const std::string& path) override { return open_file(path); }
};

}  // namespace common
