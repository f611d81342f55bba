/*
 * RequestBody hands out a request's body bytes from a ConnReader in one of three modes, chosen by
 * a reset call: empty, a fixed byte count, or chunked framing decoded as it is read. All state
 * lives in a heap State that each reset rebuilds from scratch, and read dispatches on its mode
 * after running a one-shot hook. Chunked decoding is a phase machine: size line, data, the CRLF
 * after the data, and after a zero size the trailer, then done. A failure sticks: later reads
 * return -1 until a reset, unless the body has been closed.
 */
#include "protocol/request_body.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "protocol/conn_reader.h"

namespace http {

struct RequestBody::State {
  enum class Mode { empty, fixed, chunked };
  // Where the chunked decoder stands.
  enum class Phase { size_line, data, data_end, trailer, done };

  // The size line search looks at no more than this many buffered bytes, so a line with no LF
  // inside that window fails.
  static constexpr std::size_t kMaxSizeLine = ConnReader::kBlock - 1;  // line end included
  static constexpr std::size_t kMaxTrailer = ConnReader::kBlock;
  // Framing bytes may run ahead of the data they carry by at most this much; see read_size_line.
  static constexpr std::uint64_t kOverheadLimit = 16384;

  Mode mode = Mode::empty;
  Phase phase = Phase::size_line;
  ConnReader* reader = nullptr;
  std::int64_t remaining = 0;    // fixed: bytes not yet read
  std::uint64_t chunk_left = 0;  // chunked: data bytes left in this chunk
  std::uint64_t overhead = 0;    // chunked: framing bytes not paid for by data
  bool closed = false;
  bool at_end = false;
  bool failed = false;
  void (*hook)(void*) = nullptr;
  void* hook_ctx = nullptr;

  void reset(Mode m, ConnReader* r, std::int64_t length) {
    *this = State{};
    mode = m;
    reader = r;
    remaining = length;
    // Empty mode reports the end before any read happens.
    at_end = m == Mode::empty;
  }

  long fail() {
    failed = true;
    return -1;
  }

  // The first read runs the hook, whether or not the body's bytes came
  // together with the head.
  void run_hook() {
    if (hook == nullptr) return;
    // The hook is cleared before it is called, so a read made from inside fn does not run it
    // again.
    auto fn = hook;
    hook = nullptr;
    fn(hook_ctx);
  }

  bool pull() { return reader->fill() == ConnReader::Fill::ok; }

  long read_fixed(char* buf, std::size_t cap) {
    if (remaining == 0) {
      at_end = true;
      return 0;
    }
    // A failed fill means the connection ended or failed before the declared length arrived.
    if (reader->buffered() == 0 && !pull()) return fail();
    // Capping by remaining leaves bytes past the body, such as the next request, unconsumed in the
    // reader.
    std::size_t n = std::min({cap, reader->buffered(), static_cast<std::size_t>(remaining)});
    std::memcpy(buf, reader->data(), n);
    reader->consume(n);
    remaining -= static_cast<std::int64_t>(n);
    if (remaining == 0) at_end = true;
    return static_cast<long>(n);
  }

  // chunk-size-line = 1*16HEXDIG [ *( SP / HTAB ) ";" ext ] *( SP / HTAB / CR / LF ) LF
  // The whole line must fit in kMaxSizeLine bytes.
  bool read_size_line() {
    std::size_t scan = 0;
    const char* lf = nullptr;
    for (;;) {
      // scan holds the bytes already searched, so each pull searches only the new bytes.
      std::size_t n = std::min(reader->buffered(), kMaxSizeLine);
      lf = static_cast<const char*>(std::memchr(reader->data() + scan, '\n', n - scan));
      if (lf != nullptr) break;
      if (n == kMaxSizeLine) return false;
      scan = n;
      if (!pull()) return false;
    }
    std::size_t line_len = lf - reader->data() + 1;
    std::string_view s(reader->data(), line_len);
    auto trailing = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && trailing(s.back())) s.remove_suffix(1);
    if (std::size_t semi = s.find(';'); semi != std::string_view::npos) {
      s = s.substr(0, semi);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    }
    // At most 16 hex digits fit in 64 bits, so the loop below cannot overflow.
    if (s.empty() || s.size() > 16) return false;
    std::uint64_t size = 0;
    for (char c : s) {
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
        d = (c | 0x20) - 'a' + 10;
      else
        return false;
      size = size * 16 + static_cast<std::uint64_t>(d);
    }
    reader->consume(line_len);

    // Bound the bytes spent on framing (long extensions, tiny chunks) by the
    // data they carry.
    overhead += line_len + 2;
    // Each chunk pays 16 + 2 * size; the guard stops that sum from overflowing. Example: a 40-byte
    // line with one data byte adds 42 and pays 18, a net 24 per chunk, so about 683 such chunks
    // pass the limit and fail.
    std::uint64_t paid = size > (UINT64_MAX - 16) / 2 ? UINT64_MAX : 16 + 2 * size;
    overhead = overhead > paid ? overhead - paid : 0;
    if (overhead > kOverheadLimit) return false;

    chunk_left = size;
    // A zero size skips data_end, because the trailer's empty line ends the body.
    phase = size == 0 ? Phase::trailer : Phase::data;
    return true;
  }

  // chunk-data CRLF
  bool read_data_end() {
    // Both bytes must be buffered before the CRLF is checked.
    while (reader->buffered() < 2)
      if (!pull()) return false;
    const char* d = reader->data();
    if (d[0] != '\r' || d[1] != '\n') return false;
    reader->consume(2);
    phase = Phase::size_line;
    return true;
  }

  // trailer-section = *( field-line CRLF ) CRLF, all within kMaxTrailer bytes.
  // The fields are not kept.
  bool read_trailer() {
    std::size_t line_start = 0;
    std::size_t scan = 0;
    for (;;) {
      std::size_t n = std::min(reader->buffered(), kMaxTrailer);
      const char* d = reader->data();
      // Nothing is consumed until the empty line, so the whole trailer must fit within kMaxTrailer
      // buffered bytes.
      const char* lf = static_cast<const char*>(std::memchr(d + scan, '\n', n - scan));
      if (lf == nullptr) {
        if (n == kMaxTrailer) return false;
        scan = n;
        if (!pull()) return false;
        continue;
      }
      std::size_t e = lf - d;
      std::size_t len = e - line_start;
      // An empty line, LF alone or CRLF, ends the trailer, and everything up to it is consumed.
      if (len == 0 || (len == 1 && d[line_start] == '\r')) {
        reader->consume(e + 1);
        return true;
      }
      line_start = scan = e + 1;
    }
  }

  long read_chunked(char* buf, std::size_t cap) {
    for (;;) {
      switch (phase) {
        case Phase::size_line:
          if (!read_size_line()) return fail();
          break;
        case Phase::data: {
          if (reader->buffered() == 0 && !pull()) return fail();
          std::size_t n = std::min(cap, reader->buffered());
          // Each read returns bytes from one chunk at most; the next chunk's size line is parsed
          // on a later call.
          if (n > chunk_left) n = static_cast<std::size_t>(chunk_left);
          std::memcpy(buf, reader->data(), n);
          reader->consume(n);
          chunk_left -= n;
          if (chunk_left == 0) phase = Phase::data_end;
          return static_cast<long>(n);
        }
        case Phase::data_end:
          if (!read_data_end()) return fail();
          break;
        case Phase::trailer:
          if (!read_trailer()) return fail();
          phase = Phase::done;
          break;
        case Phase::done:
          at_end = true;
          return 0;
      }
    }
  }
};

RequestBody::RequestBody() : state_(std::make_unique<State>()) {}
RequestBody::~RequestBody() = default;
RequestBody::RequestBody(RequestBody&&) noexcept = default;
RequestBody& RequestBody::operator=(RequestBody&&) noexcept = default;

void RequestBody::reset_empty() {
  // state_ is null after a move; each reset and the hook setter recreate it.
  if (!state_) state_ = std::make_unique<State>();
  state_->reset(State::Mode::empty, nullptr, 0);
}

void RequestBody::reset_fixed(ConnReader& reader, std::int64_t length) {
  if (!state_) state_ = std::make_unique<State>();
  // A zero or negative length gives empty mode with no reader attached.
  if (length <= 0) {
    state_->reset(State::Mode::empty, nullptr, 0);
    return;
  }
  state_->reset(State::Mode::fixed, &reader, length);
}

void RequestBody::reset_chunked(ConnReader& reader) {
  if (!state_) state_ = std::make_unique<State>();
  state_->reset(State::Mode::chunked, &reader, 0);
}

long RequestBody::read(char* buf, std::size_t cap) {
  State* s = state_.get();
  // closed is checked before failed, so a closed body reads as ended even after a failure. A cap
  // of 0 returns before the hook runs.
  if (s == nullptr || s->closed) return 0;
  if (s->failed) return -1;
  if (cap == 0) return 0;
  s->run_hook();
  switch (s->mode) {
    case State::Mode::empty:
      s->at_end = true;
      return 0;
    case State::Mode::fixed:
      return s->read_fixed(buf, cap);
    case State::Mode::chunked:
      return s->read_chunked(buf, cap);
  }
  return 0;
}

void RequestBody::close() {
  if (state_) state_->closed = true;
}

bool RequestBody::closed() const {
  return state_ && state_->closed;
}
bool RequestBody::at_end() const {
  return !state_ || state_->at_end;
}
bool RequestBody::failed() const {
  return state_ && state_->failed;
}

std::int64_t RequestBody::unread_declared() const {
  if (!state_) return 0;
  // In empty mode remaining is 0, so this returns 0.
  if (state_->mode == State::Mode::chunked) return -1;
  return state_->remaining;
}

void RequestBody::set_first_read_hook(void (*fn)(void*), void* ctx) {
  if (!state_) state_ = std::make_unique<State>();
  state_->hook = fn;
  state_->hook_ctx = ctx;
}

}  // namespace http
