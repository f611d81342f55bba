#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

namespace http {

// Decodes a request body from its framing, fed with the bytes that follow the
// head as they arrive. It does no I/O: the caller hands it what is buffered
// and drops the bytes it consumed.
class BodyDecoder {
 public:
  // A chunk-size line, line end included, must fit in one read block less a
  // byte; the trailer section must end within one read block.
  static constexpr std::size_t kMaxSizeLine = 4095;
  static constexpr std::size_t kMaxTrailer = 4096;
  // Framing bytes (size lines, extensions, line ends) not paid for by data.
  static constexpr std::uint64_t kOverheadLimit = 16384;

  enum class Status {
    data,       // `data` holds body bytes (a view into the input)
    need_more,  // everything given was used; more input is needed
    done,       // the end of the body
    failed,     // malformed framing, or the input ended early
  };
  struct Step {
    Status status;
    std::size_t consumed = 0;  // input bytes used, framing included
    std::string_view data;
  };

  void reset_empty();
  void reset_fixed(std::int64_t length);  // length <= 0 is an empty body
  void reset_chunked();

  // Decodes from in[0, n) and reports one step: at most one run of data (of
  // at most `max` bytes), or the end, or that more input is needed. `ended`:
  // no input will follow the given bytes (the connection ended or failed).
  Step decode(const char* in, std::size_t n, bool ended, std::size_t max = SIZE_MAX);

  bool done() const { return done_; }
  bool failed() const { return failed_; }
  bool chunked() const { return mode_ == Mode::chunked; }
  // Bytes of a fixed-length body not decoded yet; -1 for a chunked body.
  std::int64_t remaining() const { return mode_ == Mode::chunked ? -1 : remaining_; }

 private:
  enum class Mode { empty, fixed, chunked };
  enum class Phase { size_line, data, data_end, trailer };

  Step fail(std::size_t consumed);
  Step short_of(std::size_t used, bool ended, bool too_long);
  Step decode_chunked(const char* in, std::size_t n, bool ended, std::size_t max);
  std::variant<std::size_t, Step> size_line(const char* p, std::size_t left, std::size_t used,
                                            bool ended);
  Step trailer(const char* p, std::size_t left, std::size_t used, bool ended);

  Mode mode_ = Mode::empty;
  Phase phase_ = Phase::size_line;
  std::int64_t remaining_ = 0;    // fixed: bytes not yet decoded
  std::uint64_t chunk_left_ = 0;  // chunked: data bytes left in this chunk
  std::uint64_t overhead_ = 0;
  bool done_ = true;
  bool failed_ = false;
};

}  // namespace http
