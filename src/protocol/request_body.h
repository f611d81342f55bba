#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace http {

class ConnReader;

// The request body as a byte source, decoded from its framing as it is read.
class RequestBody {
 public:
  RequestBody();
  ~RequestBody();
  RequestBody(RequestBody&&) noexcept;
  RequestBody& operator=(RequestBody&&) noexcept;

  void reset_empty();
  void reset_fixed(ConnReader& reader, std::int64_t length);
  void reset_chunked(ConnReader& reader);

  // > 0 the count, 0 at the end of the body, < 0 on failure (the connection
  // ended early or failed, or the chunked framing is malformed).
  long read(char* buf, std::size_t cap);
  // The handler is done with the body; later reads give the end.
  void close();

  bool closed() const;
  bool at_end() const;  // the end of the body was reached by reading
  bool failed() const;
  // Bytes of a fixed-length body not yet read; -1 for a chunked body.
  std::int64_t unread_declared() const;

  // Called once, at the first read (used to send "100 Continue" only when
  // the handler really reads, also when the body came with the head).
  void set_first_read_hook(void (*fn)(void*), void* ctx);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace http
