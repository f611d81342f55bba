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
  // New bytes a request head may pull from the connection; bytes already
  // buffered when the head starts are free.
  static constexpr std::size_t kHeadAllowance = 1048576 + 4096;

  explicit ConnReader(ByteSource& source);
  ~ConnReader();
  ConnReader(const ConnReader&) = delete;
  ConnReader& operator=(const ConnReader&) = delete;

  // Waits until at least n (<= kBlock) bytes are buffered; false when the
  // source ends or fails first.
  bool wait_for(std::size_t n);
  std::size_t buffered() const;
  // Hands the free pages of the buffer back to the host (for a connection
  // that waits idle); may be called between two reads of a wait.
  void release_idle_memory();

  // The parser and the body decoder work on the internals below.
  struct State;
  State& state() { return *state_; }

  // --- Used by the request parser and the body decoder. ---

  enum class Fill { ok, end, error, limit };

  // The buffered, unread bytes. The pointer stays valid until the next fill();
  // offsets from it stay valid until consume().
  const char* data() const;
  // Reads one block (at most kBlock bytes, and no more than the allowance
  // leaves) and appends it. End of input and failures are sticky.
  Fill fill();
  // Drops the first n unread bytes.
  void consume(std::size_t n);

  // Starts counting new bytes against kHeadAllowance / stops counting.
  void begin_head();
  void end_head();
  bool allowance_used_up() const;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace http
