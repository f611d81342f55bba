#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace http {

// Where request bytes come from: a socket in the server, scripted runs in tests.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `cap` bytes: > 0 the count, 0 at the end of input, < 0 on failure.
  virtual long read_some(char* buf, std::size_t cap) = 0;
};

// Buffered reader over one connection. Reads from the source in blocks of at
// most kBlock bytes; bytes read ahead stay here for the next request.
class ConnReader {
 public:
  static constexpr std::size_t kBlock = 4096;

  explicit ConnReader(ByteSource& source);
  ~ConnReader();
  ConnReader(const ConnReader&) = delete;
  ConnReader& operator=(const ConnReader&) = delete;

  // Waits until at least n (<= kBlock) bytes are buffered; false when the
  // source ends or fails first.
  bool wait_for(std::size_t n);
  std::size_t buffered() const;

  // The parser and the body decoder work on the internals below.
  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

}  // namespace http
