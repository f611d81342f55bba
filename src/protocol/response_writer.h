#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "protocol/header_map.h"

namespace http {

struct Request;

// Thrown by a handler to cut its reply off without a log line.
struct AbortHandler {};

// The handler's view of one reply. There is no finish call: the reply is
// finished when the handler returns.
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
  // Bulk path for a body with a declared length: sends `count` bytes of the
  // open file `fd` starting at `offset`, after the head. Returns the bytes
  // sent; fewer when the file ends early or a write fails. The wire bytes are
  // those write_body would have produced.
  virtual std::int64_t write_file(int fd, std::int64_t offset, std::int64_t count) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace http
