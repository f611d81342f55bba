#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/open_file.h"
#include "protocol/header_map.h"

namespace http {

struct Request;

// Thrown by a handler to cut its reply off without a log line.
struct AbortHandler {};

// A body produced piece by piece, as the connection takes it, instead of
// being built whole (a multipart reply of many ranges, say).
class BodySource {
 public:
  struct Piece {
    enum class Kind { bytes, file, end };
    Kind kind = Kind::end;
    std::string_view bytes;            // valid until the next call
    common::OpenFile* file = nullptr;  // the source keeps it open
    std::int64_t offset = 0, length = 0;
  };
  virtual ~BodySource() = default;
  // The next piece. `end` comes after the last one, and early when the
  // source fails (the body is then short).
  virtual Piece next() = 0;
};

// The handler's view of one reply. There is no finish call: the reply is
// finished when the handler returns. A handler never waits: what it writes
// is queued for the connection, bytes as bytes and file contents as ranges
// of the open file, and goes out after it returns.
class ResponseWriter {
 public:
  struct WriteResult {
    std::size_t count = 0;
    const char* error = nullptr;  // null on success
    bool ok() const { return error == nullptr; }
  };

  virtual ~ResponseWriter() = default;

  virtual HeaderMap& header_map() = 0;
  // Effective once; codes outside 100..999 are a handler failure.
  virtual void write_status(int code) = 0;
  virtual WriteResult write_body(std::string_view bytes) = 0;
  // Bulk path: `count` bytes of the file from `offset`, after the head; the
  // file stays open for as long as they wait. The wire bytes are those
  // write_body would have produced; a file that turns out shorter ends the
  // body early. Returns the bytes taken.
  virtual std::int64_t write_file(const common::FileRef& file, std::int64_t offset,
                                  std::int64_t count) = 0;
  // Bulk path for a body of `length` bytes produced by `source`.
  virtual std::int64_t write_source(std::unique_ptr<BodySource> source, std::int64_t length) = 0;
};

}  // namespace http
