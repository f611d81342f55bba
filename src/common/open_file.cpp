#include "common/open_file.h"

#include <algorithm>

namespace common {
namespace {

// The file objects this thread set aside, in a fixed array so that setting
// one aside never allocates (it happens in destructors). Plain data with no
// destructor: a thread's own objects with destructors are not safe at thread
// exit on every host (with some Windows toolchains they run after the
// thread's storage is gone), so a thread that ends drops its spares itself
// (an event loop does when it stops).
struct Spares {
  static constexpr std::size_t kMax = 8;
  OpenFile* list[kMax];
  std::size_t count;
};
thread_local Spares spares;

}  // namespace

OpenFile* OpenFile::make(NativeFile handle, const Info& info) {
  if (spares.count == 0) {
    try {
      return new OpenFile(handle, info);
    } catch (...) {
      close_native_file(handle);
      throw;
    }
  }
  OpenFile* f = spares.list[--spares.count];
  f->handle_ = handle;
  f->info_ = info;
  f->open_ = true;
  f->refs_ = 0;
  return f;
}

void OpenFile::drop_spares() {
  while (spares.count > 0) delete spares.list[--spares.count];
}

void OpenFile::recycle() {
  close_native_file(handle_);
  open_ = false;
  kept_offset_ = -1;
  kept_.clear();
  // The bytes of a small file are worth keeping room for; more are not.
  if (kept_.capacity() > static_cast<std::size_t>(kSmallFile)) std::string().swap(kept_);
  if (spares.count < Spares::kMax) {
    spares.list[spares.count++] = this;
    return;
  }
  delete this;
}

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
    const std::int64_t got = read_at(handle_, kept_.data(), kept_.size(), kept_offset_);
    kept_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);  // the file ended early
  }
  const auto have = static_cast<std::int64_t>(kept_.size());
  const std::int64_t from = std::min(offset - kept_offset_, have);
  out = std::string_view(kept_).substr(static_cast<std::size_t>(from),
                                       static_cast<std::size_t>(std::min(length, have - from)));
  return true;
}

}  // namespace common
