#include "common/open_file.h"

#include <algorithm>

namespace common {
OpenFile* OpenFile::make(NativeFile handle, const Info& info, FileSpares* spares) {
  if (spares == nullptr || spares->count_ == 0) {
    OpenFile* f = nullptr;
    try {
      f = new OpenFile(handle, info);
    } catch (...) {
      close_native_file(handle);
      throw;
    }
    f->home_ = spares;
    return f;
  }
  OpenFile* f = spares->list_[--spares->count_];
  f->handle_ = handle;
  f->info_ = info;
  f->open_ = true;
  f->refs_ = 0;
  return f;
}

void FileSpares::drop() {
  while (count_ > 0) delete list_[--count_];
}

void OpenFile::recycle() {
  close_native_file(handle_);
  open_ = false;
  kept_offset_ = -1;
  kept_.clear();
  // The bytes of a small file are worth keeping room for; more are not.
  if (kept_.capacity() > static_cast<std::size_t>(kSmallFile)) std::string().swap(kept_);
  if (home_ != nullptr && home_->count_ < FileSpares::kMax) {
    home_->list_[home_->count_++] = this;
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
  const std::int64_t at = hit ? kept_offset_ : (small ? 0 : offset);
  if (!hit) {
    // A small file whole; of a large one just the bytes asked for.
    kept_offset_ = at;
    const auto wanted = static_cast<std::size_t>(small ? info_.size : length);
    kept_.resize(wanted);
    const std::int64_t got = read_at(handle_, kept_.data(), kept_.size(), kept_offset_);
    kept_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);  // the file ended early
    // A read that came back short (the file shrank, or the host failed) is
    // not shared: the next request reads for itself, so that a failure
    // for one request cuts no other's reply.
    if (kept_.size() < wanted) kept_offset_ = -1;
  }
  const auto have = static_cast<std::int64_t>(kept_.size());
  const std::int64_t from = std::min(offset - at, have);
  out = std::string_view(kept_).substr(static_cast<std::size_t>(from),
                                       static_cast<std::size_t>(std::min(length, have - from)));
  return true;
}

}  // namespace common
