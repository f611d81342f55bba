#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/open_file.h"
#include "protocol/response_writer.h"
#include "serving/ranges.h"

namespace http {

// The body of a multipart/byteranges reply, made part by part as the
// connection takes it: however many ranges a request names, it holds one
// chunk of output and one block of the file, never the parts or a list of
// the ranges. Large parts go out as ranges of the open file.
class MultipartSource final : public BodySource {
 public:
  // Bytes of output gathered before they are handed on.
  static constexpr std::size_t kChunk = 16 * 1024;
  // Parts up to this size are copied into the chunk; larger ones are sent
  // straight from the file.
  static constexpr std::int64_t kCopyLimit = 8 * 1024;
  // The chunk holds kChunk and one head more. A part is copied where it
  // fits in kChunk with its head, or into an empty chunk: there it ends at
  // most a head and kCopyLimit in, and the closing delimiter (CRLF "--"
  // boundary "--" CRLF) may still follow it. Both fit in the chunk while
  // kCopyLimit and a closing delimiter fit in kChunk.
  static_assert(kCopyLimit + static_cast<std::int64_t>(kBoundaryLength + 8) <=
                static_cast<std::int64_t>(kChunk));
  // File bytes are read in blocks of this size, the block read last kept: a
  // part that is copied takes one read at most, and the many small ranges of
  // one request that name the same bytes take one read between them.
  static constexpr std::size_t kBlock = static_cast<std::size_t>(kCopyLimit);

  // `range_value` and `content_type` must outlive the source; `range_value`
  // is known to be valid and to name at least two ranges.
  MultipartSource(common::FileRef file, std::string_view range_value, std::int64_t size,
                  std::string_view content_type, std::string_view boundary);

  Piece next() override;

 private:
  // Copies the bytes of `r` into the chunk; false when the file cannot give them.
  bool copy_part(const ByteRange& r);

  common::FileRef file_;
  RangeCursor cursor_;
  PartHeads heads_;
  // Room for a full chunk and one more head: a head always goes whole into
  // the chunk where its part starts, and so does the closing delimiter, which
  // is shorter. Sized once; chunk_used_ bytes hold output.
  std::string chunk_;
  std::size_t chunk_used_ = 0;
  std::string block_;  // the last block read from the file
  std::int64_t block_offset_ = -1;
  ByteRange pending_{};  // a large part whose head is in the chunk
  bool has_pending_ = false;
  ByteRange carry_{};  // read from the cursor, not written yet
  bool has_carry_ = false;
  bool first_ = true;
  bool closed_ = false;  // the closing delimiter is written
  bool failed_ = false;
};

}  // namespace http
