#include "protocol/body_decoder.h"

#include <algorithm>
#include <cstring>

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

// chunk           = chunk-size-line chunk-data CRLF
// chunk-size-line = 1*16HEXDIG [ *( SP / HTAB ) ";" ext ] *( SP / HTAB / CR / LF ) LF
// last-chunk      = "0" ... LF trailer-section
// trailer-section = *( field-line CRLF ) CRLF   (the fields are not kept)
BodyDecoder::Step BodyDecoder::decode_chunked(const char* in, std::size_t n, bool ended,
                                              std::size_t max) {
  std::size_t used = 0;
  for (;;) {
    const char* p = in + used;
    const std::size_t left = n - used;
    switch (phase_) {
      case Phase::size_line: {
        const std::size_t window = std::min(left, kMaxSizeLine);
        const char* lf =
            window == 0 ? nullptr : static_cast<const char*>(std::memchr(p, '\n', window));
        if (lf == nullptr) {
          if (window == kMaxSizeLine || ended) return fail(used);
          return Step{Status::need_more, used, {}};
        }
        const std::size_t line_len = static_cast<std::size_t>(lf - p) + 1;
        std::string_view s(p, line_len);
        while (!s.empty() && common::is_space(s.back())) s.remove_suffix(1);
        if (std::size_t semi = s.find(';'); semi != std::string_view::npos) {
          s = s.substr(0, semi);
          while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        }
        if (s.empty() || s.size() > 16) return fail(used);
        std::uint64_t size = 0;
        for (char c : s) {
          const int d = common::hex_value(c);
          if (d < 0) return fail(used);
          size = size * 16 + static_cast<std::uint64_t>(d);
        }
        used += line_len;
        // Bound the bytes spent on framing (long extensions, tiny chunks) by
        // the data they carry.
        overhead_ += line_len + 2;
        const std::uint64_t paid = size > (UINT64_MAX - 16) / 2 ? UINT64_MAX : 16 + 2 * size;
        overhead_ = overhead_ > paid ? overhead_ - paid : 0;
        if (overhead_ > kOverheadLimit) return fail(used);
        chunk_left_ = size;
        phase_ = size == 0 ? Phase::trailer : Phase::data;
        break;
      }
      case Phase::data: {
        if (left == 0) return ended ? fail(used) : Step{Status::need_more, used, {}};
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>(chunk_left_, static_cast<std::uint64_t>(std::min(left, max))));
        chunk_left_ -= take;
        if (chunk_left_ == 0) phase_ = Phase::data_end;
        return Step{Status::data, used + take, std::string_view(p, take)};
      }
      case Phase::data_end:
        if (left < 2) return ended ? fail(used) : Step{Status::need_more, used, {}};
        if (p[0] != '\r' || p[1] != '\n') return fail(used);
        used += 2;
        phase_ = Phase::size_line;
        break;
      case Phase::trailer: {
        // Lines up to the first empty one, all within kMaxTrailer bytes.
        const std::size_t window = std::min(left, kMaxTrailer);
        std::size_t line_start = 0;
        for (;;) {
          const char* lf = window == line_start ? nullptr
                                                : static_cast<const char*>(std::memchr(
                                                      p + line_start, '\n', window - line_start));
          if (lf == nullptr) {
            if (window == kMaxTrailer || ended) return fail(used);
            return Step{Status::need_more, used, {}};
          }
          const std::size_t e = static_cast<std::size_t>(lf - p);
          const std::size_t len = e - line_start;
          if (len == 0 || (len == 1 && p[line_start] == '\r')) {
            done_ = true;
            return Step{Status::done, used + e + 1, {}};
          }
          line_start = e + 1;
        }
      }
    }
  }
}

}  // namespace http
