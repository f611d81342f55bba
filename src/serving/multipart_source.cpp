#include "serving/multipart_source.h"

#include <algorithm>
#include <cstring>

namespace http {

MultipartSource::MultipartSource(common::FileRef file, std::string_view range_value,
                                 std::int64_t size, std::string_view content_type,
                                 std::string boundary)
    : file_(std::move(file)),
      cursor_(range_value, size),
      size_(size),
      content_type_(content_type),
      boundary_(std::move(boundary)) {
  chunk_.reserve(kChunk);
}

bool MultipartSource::copy_part(const ByteRange& r) {
  constexpr std::size_t kBlock = 8 * 1024;
  std::int64_t at = r.start;
  const std::int64_t end = r.start + r.length;
  while (at < end) {
    const bool cached = block_offset_ >= 0 && at >= block_offset_ &&
                        at < block_offset_ + static_cast<std::int64_t>(block_.size());
    if (!cached) {
      // Many ranges often name the same few bytes: keep the block read last.
      block_.resize(kBlock);
      block_offset_ = at;
      const std::int64_t n = common::read_at(file_->handle(), block_.data(), kBlock, at);
      block_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n <= 0) {
        block_offset_ = -1;
        return false;  // the file ended early or failed: the body ends here
      }
    }
    const std::size_t from = static_cast<std::size_t>(at - block_offset_);
    const std::size_t take = std::min(block_.size() - from, static_cast<std::size_t>(end - at));
    chunk_.append(block_, from, take);
    at += static_cast<std::int64_t>(take);
  }
  return true;
}

BodySource::Piece MultipartSource::next() {
  if (has_pending_) {
    has_pending_ = false;
    Piece p;
    p.kind = Piece::Kind::file;
    p.file = file_.get();
    p.offset = pending_.start;
    p.length = pending_.length;
    return p;
  }
  chunk_.clear();
  while (!failed_ && !closed_) {
    ByteRange r{};
    if (has_carry_) {
      r = carry_;
      has_carry_ = false;
    } else {
      const RangeCursor::Step step = cursor_.next(r);
      if (step == RangeCursor::Step::end) {
        chunk_.append("\r\n--");
        chunk_.append(boundary_);
        chunk_.append("--\r\n");
        closed_ = true;
        break;
      }
      if (step != RangeCursor::Step::range) continue;
    }
    const auto head_len = static_cast<std::size_t>(
        multipart_part_head_length(first_, boundary_, r, size_, content_type_));
    const std::size_t copied = r.length > kCopyLimit ? 0 : static_cast<std::size_t>(r.length);
    if (!chunk_.empty() && chunk_.size() + head_len + copied > kChunk) {
      carry_ = r;  // goes first into the next chunk
      has_carry_ = true;
      break;
    }
    const std::size_t at = chunk_.size();
    chunk_.resize(at + head_len);
    write_multipart_part_head(chunk_.data() + at, first_, boundary_, r, size_, content_type_);
    first_ = false;
    if (copied == 0) {
      pending_ = r;
      has_pending_ = true;
      break;
    }
    if (!copy_part(r)) {
      failed_ = true;
      break;
    }
  }
  Piece p;
  if (chunk_.empty()) return p;  // end
  p.kind = Piece::Kind::bytes;
  p.bytes = chunk_;
  return p;
}

}  // namespace http
