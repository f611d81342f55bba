#include "protocol/body_decoder.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/text.h"

namespace http {

void BodyDecoder::reset_empty() {
  *this = BodyDecoder{};
}

void BodyDecoder::reset_fixed(std::int64_t length) {
  *this = BodyDecoder{};
  if (length <= 0) return;
  mode_ = Mode::fixed;
  remaining_ = length;
  done_ = false;
}

void BodyDecoder::reset_chunked() {
  *this = BodyDecoder{};
  mode_ = Mode::chunked;
  done_ = false;
}

BodyDecoder::Step BodyDecoder::fail(std::size_t consumed) {
  failed_ = true;
  return Step{Status::failed, consumed, {}};
}

BodyDecoder::Step BodyDecoder::decode(const char* in, std::size_t n, bool ended, std::size_t max) {
  if (failed_) return Step{Status::failed, 0, {}};
  if (done_) return Step{Status::done, 0, {}};
  if (mode_ == Mode::chunked) return decode_chunked(in, n, ended, max);
  if (n == 0) return ended ? fail(0) : Step{Status::need_more, 0, {}};
  const std::size_t take = static_cast<std::size_t>(
      std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(std::min(n, max))));
  remaining_ -= static_cast<std::int64_t>(take);
  if (remaining_ == 0) done_ = true;
  return Step{Status::data, take, std::string_view(in, take)};
}

namespace {

// The size of a chunk-size-line (known to end in LF): 1 to 16 hex digits,
// then an optional extension after ";", then spaces, tabs, CRs and LFs.
std::optional<std::uint64_t> chunk_size(std::string_view line) {
  while (!line.empty() && common::is_space(line.back())) line.remove_suffix(1);
  if (std::size_t semi = line.find(';'); semi != std::string_view::npos) {
    line = line.substr(0, semi);
    while (!line.empty() && common::is_sp_or_tab(line.back())) line.remove_suffix(1);
  }
  if (line.empty() || line.size() > 16) return std::nullopt;
  std::uint64_t size = 0;
  for (char c : line) {
    const int d = common::hex_value(c);
    if (d < 0) return std::nullopt;
    size = size * 16 + static_cast<std::uint64_t>(d);
  }
  return size;
}

// The first line feed within p[0, n), or null.
const char* find_lf(const char* p, std::size_t n) {
  return n == 0 ? nullptr : static_cast<const char*>(std::memchr(p, '\n', n));
}

}  // namespace

// What a phase that needs more than it was given says: more, or, when no
// more will come (or the line is already too long), a failure.
BodyDecoder::Step BodyDecoder::short_of(std::size_t used, bool ended, bool too_long) {
  if (too_long || ended) return fail(used);
  return Step{Status::need_more, used, {}};
}

// chunk-size-line = 1*16HEXDIG [ *( SP / HTAB ) ";" ext ] *( SP / HTAB / CR / LF ) LF
// Returns the bytes the line took, or a final step.
std::variant<std::size_t, BodyDecoder::Step> BodyDecoder::size_line(const char* p, std::size_t left,
                                                                    std::size_t used, bool ended) {
  const std::size_t window = std::min(left, kMaxSizeLine);
  const char* lf = find_lf(p, window);
  if (lf == nullptr) return short_of(used, ended, window == kMaxSizeLine);
  const std::size_t line_len = static_cast<std::size_t>(lf - p) + 1;
  const std::optional<std::uint64_t> size = chunk_size(std::string_view(p, line_len));
  if (!size) return fail(used);
  // Bound the bytes spent on framing (long extensions, tiny chunks) by the
  // data they carry.
  overhead_ += line_len + 2;
  const std::uint64_t paid = *size > (UINT64_MAX - 16) / 2 ? UINT64_MAX : 16 + 2 * *size;
  overhead_ = overhead_ > paid ? overhead_ - paid : 0;
  if (overhead_ > kOverheadLimit) return fail(used + line_len);
  chunk_left_ = *size;
  phase_ = *size == 0 ? Phase::trailer : Phase::data;
  return line_len;
}

// trailer-section = *( field-line CRLF ) CRLF, within kMaxTrailer bytes; the
// fields are not kept.
BodyDecoder::Step BodyDecoder::trailer(const char* p, std::size_t left, std::size_t used,
                                       bool ended) {
  const std::size_t window = std::min(left, kMaxTrailer);
  for (std::size_t line_start = 0;;) {
    const char* lf = find_lf(p + line_start, window - line_start);
    if (lf == nullptr) return short_of(used, ended, window == kMaxTrailer);
    const std::size_t e = static_cast<std::size_t>(lf - p);
    const std::size_t len = e - line_start;
    if (len == 0 || (len == 1 && p[line_start] == '\r')) {
      done_ = true;
      return Step{Status::done, used + e + 1, {}};
    }
    line_start = e + 1;
  }
}

// chunk           = chunk-size-line chunk-data CRLF
// last-chunk      = "0" ... LF trailer-section
BodyDecoder::Step BodyDecoder::decode_chunked(const char* in, std::size_t n, bool ended,
                                              std::size_t max) {
  std::size_t used = 0;
  for (;;) {
    const char* p = in + used;
    const std::size_t left = n - used;
    switch (phase_) {
      case Phase::size_line: {
        auto taken = size_line(p, left, used, ended);
        if (auto* step = std::get_if<Step>(&taken)) return *step;
        used += std::get<std::size_t>(taken);
        break;
      }
      case Phase::data: {
        if (left == 0) return short_of(used, ended, false);
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>(chunk_left_, static_cast<std::uint64_t>(std::min(left, max))));
        chunk_left_ -= take;
        if (chunk_left_ == 0) phase_ = Phase::data_end;
        return Step{Status::data, used + take, std::string_view(p, take)};
      }
      case Phase::data_end:
        if (left < 2) return short_of(used, ended, false);
        if (p[0] != '\r' || p[1] != '\n') return fail(used);
        used += 2;
        phase_ = Phase::size_line;
        break;
      case Phase::trailer:
        return trailer(p, left, used, ended);
    }
  }
}

}  // namespace http
