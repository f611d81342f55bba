/*
 * Builds a multipart/byteranges body on demand: next writes each part's head into a reusable
 * chunk, copies small parts in through a cached file block, and returns a large part as a file
 * piece right after the chunk holding its head. A range that would overflow the chunk waits for
 * the next call.
 */
#include "serving/multipart_source.h"

#include <algorithm>
#include <cstring>

namespace http {

MultipartSource::MultipartSource(common::FileRef file, std::string_view range_value,
                                 std::int64_t size, std::string_view content_type,
                                 std::string_view boundary)
    : file_(std::move(file)), cursor_(range_value, size), heads_(boundary, size, content_type) {
  // Sized once so writes never reallocate; the room past kChunk takes output that runs over
  // kChunk.
  chunk_.resize(kChunk + heads_.max_length());
}

bool MultipartSource::copy_part(const ByteRange& r) {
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
      // A failed read, or one at the end of the file, drops the cache so that a stale block is
      // never reused.
      if (n <= 0) {
        block_offset_ = -1;
        return false;  // the file ended early or failed: the body ends here
      }
    }
    const std::size_t from = static_cast<std::size_t>(at - block_offset_);
    const std::size_t take = std::min(block_.size() - from, static_cast<std::size_t>(end - at));
    std::memcpy(chunk_.data() + chunk_used_, block_.data() + from, take);
    chunk_used_ += take;
    at += static_cast<std::int64_t>(take);
  }
  return true;
}

BodySource::Piece MultipartSource::next() {
  // A large part's file piece goes out right after the chunk that holds its head, before any new
  // output.
  if (has_pending_) {
    has_pending_ = false;
    Piece p;
    p.kind = Piece::Kind::file;
    p.file = file_.get();
    p.offset = pending_.start;
    p.length = pending_.length;
    return p;
  }
  chunk_used_ = 0;
  while (!failed_ && !closed_) {
    ByteRange r{};
    if (has_carry_) {
      r = carry_;
      has_carry_ = false;
    } else {
      const RangeCursor::Step step = cursor_.next(r);
      if (step == RangeCursor::Step::end) {
        chunk_used_ = static_cast<std::size_t>(heads_.write_closing(chunk_.data() + chunk_used_) -
                                               chunk_.data());
        closed_ = true;
        break;
      }
      if (step != RangeCursor::Step::range) continue;
    }
    const PartHeads::Measure head = heads_.measure(first_, r);
    const std::size_t copied = r.length > kCopyLimit ? 0 : static_cast<std::size_t>(r.length);
    // With 15000 bytes used, a 100-byte head and a 2000-byte part (17100 > kChunk) are carried to
    // the next call; an empty chunk always takes the range, so no range waits forever.
    if (chunk_used_ != 0 && chunk_used_ + head.length + copied > kChunk) {
      carry_ = r;  // goes first into the next chunk
      has_carry_ = true;
      break;
    }
    heads_.write(chunk_.data() + chunk_used_, first_, r, head);
    chunk_used_ += head.length;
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
  // An empty piece signals the end: the closing delimiter went out earlier or a read failed.
  if (chunk_used_ == 0) return p;  // end
  p.kind = Piece::Kind::bytes;
  p.bytes = std::string_view(chunk_.data(), chunk_used_);
  return p;
}

}  // namespace http
