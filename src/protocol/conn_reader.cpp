#include "protocol/conn_reader.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace http {

namespace {

constexpr std::size_t kPage = 4096;

struct FreeBuffer {
  void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char[], FreeBuffer>;

// Whole pages, so an idle connection can hand the free ones back.
Buffer allocate_buffer(std::size_t& size) {
  size = (size + kPage - 1) & ~(kPage - 1);
  auto* p = static_cast<char*>(std::aligned_alloc(kPage, size));
  if (p == nullptr) throw std::bad_alloc();
  return Buffer(p);
}

}  // namespace

struct ConnReader::State {
  explicit State(ByteSource& s) : source(s) {}

  ByteSource& source;
  Buffer buf;
  std::size_t cap = 0;
  std::size_t start = 0;  // first unread byte
  std::size_t end = 0;    // one past the last buffered byte
  bool eof = false;
  bool error = false;
  bool limited = false;
  std::size_t allowance = 0;  // new bytes still allowed while limited

  // Makes room for `want` more bytes after `end`, sliding the unread bytes to
  // the front first; grows only when a single line or head needs it.
  void make_room(std::size_t want) {
    if (cap - end >= want) return;
    if (start > 0) {
      std::memmove(buf.get(), buf.get() + start, end - start);
      end -= start;
      start = 0;
      if (cap - end >= want) return;
    }
    std::size_t new_cap = std::max({cap * 2, end + want, 2 * kBlock});
    Buffer bigger = allocate_buffer(new_cap);
    if (end > 0) std::memcpy(bigger.get(), buf.get(), end);
    buf = std::move(bigger);
    cap = new_cap;
  }

  // A huge head leaves a big buffer behind; give it back once it is drained
  // enough, so an idle connection holds little memory.
  void maybe_shrink() {
    constexpr std::size_t kKeep = 2 * kBlock;
    if (cap <= 16 * kBlock || end - start > kKeep) return;
    std::size_t small_cap = kKeep;
    Buffer small = allocate_buffer(small_cap);
    std::memcpy(small.get(), buf.get() + start, end - start);
    end -= start;
    start = 0;
    buf = std::move(small);
    cap = small_cap;
  }
};

ConnReader::ConnReader(ByteSource& source) : state_(std::make_unique<State>(source)) {
  state_->make_room(kBlock);  // data() is never null
}
ConnReader::~ConnReader() = default;

void ConnReader::release_idle_memory() {
  State& s = *state_;
  if (!s.buf) return;
  if (s.start == s.end) s.start = s.end = 0;
  std::size_t from = (s.end + kPage - 1) & ~(kPage - 1);
  if (s.cap > from) ::madvise(s.buf.get() + from, s.cap - from, MADV_DONTNEED);
}

std::size_t ConnReader::buffered() const {
  return state_->end - state_->start;
}

const char* ConnReader::data() const {
  return state_->buf.get() + state_->start;
}

ConnReader::Fill ConnReader::fill() {
  State& s = *state_;
  if (s.error) return Fill::error;
  if (s.eof) return Fill::end;
  std::size_t want = kBlock;
  if (s.limited) {
    if (s.allowance == 0) return Fill::limit;
    want = std::min(want, s.allowance);
  }
  s.make_room(want);
  long n = s.source.read_some(s.buf.get() + s.end, want);
  if (n > 0) {
    std::size_t got = std::min(static_cast<std::size_t>(n), want);
    s.end += got;
    if (s.limited) s.allowance -= got;
    return Fill::ok;
  }
  if (n == 0) {
    s.eof = true;
    return Fill::end;
  }
  s.error = true;
  return Fill::error;
}

void ConnReader::consume(std::size_t n) {
  State& s = *state_;
  s.start += std::min(n, s.end - s.start);
  if (s.start == s.end) s.start = s.end = 0;
}

bool ConnReader::wait_for(std::size_t n) {
  while (buffered() < n)
    if (fill() != Fill::ok) return false;
  return true;
}

void ConnReader::begin_head() {
  State& s = *state_;
  s.maybe_shrink();
  s.limited = true;
  s.allowance = kHeadAllowance;
}

void ConnReader::end_head() {
  state_->limited = false;
}

bool ConnReader::allowance_used_up() const {
  return state_->limited && state_->allowance == 0;
}

}  // namespace http
