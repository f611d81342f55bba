/*
 * Guesses a media type from a file's first bytes by walking an ordered table of signature rows and
 * returning the type of the first row that matches, or the binary type when none does. The input
 * is cut to 512 bytes, and leading whitespace is skipped once so that rows marked after_whitespace
 * are tested from the first non-whitespace byte. Each row's kind picks its matcher: case-folded
 * HTML tags, fixed or masked byte patterns, an mp4 "ftyp" box check, or a scan for control bytes.
 * A compile-time table of the first bytes that rows require lets most data skip every row that
 * starts with a fixed byte.
 */
#include "serving/sniff.h"

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace http {

namespace {

using namespace std::string_view_literals;

constexpr std::size_t kSniffLimit = 512;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// Chooses which matcher matches() runs for a row.
enum class Kind : std::uint8_t {
  kHtml,   // letters match either case; must be followed by ' ' or '>'
  kBytes,  // fixed bytes; '.' in the mask marks a byte that may be anything
  kMp4,    // an "ftyp" box naming an mp4 brand
  kText,   // no control bytes that text files never hold
};

// kMp4 and kText rows leave pattern and mask empty, so has_fixed_first is false for them and they
// land in kOpenRows.
struct Row {
  Kind kind;
  bool after_whitespace;  // matched from the first non-whitespace byte
  std::string_view pattern;
  std::string_view mask;  // empty: every byte of the pattern is fixed
  std::string_view type;
};

constexpr Row html(std::string_view pattern) {
  return {Kind::kHtml, true, pattern, {}, kHtml};
}
constexpr Row bytes(std::string_view pattern, std::string_view type) {
  return {Kind::kBytes, false, pattern, {}, type};
}
constexpr Row masked(std::string_view pattern, std::string_view mask, std::string_view type) {
  return {Kind::kBytes, false, pattern, mask, type};
}

// 34 bytes of anything, then "LP".
constexpr std::string_view kEotPattern = "                                  LP";
// Only 'x' positions are compared; the static_assert keeps pattern and mask aligned at offset 34.
constexpr std::string_view kEotMask = "..................................xx";
static_assert(kEotPattern.find("LP") == 34 && kEotMask.find('x') == 34);

// Order is priority: the first matching row wins, and the text row comes last. Patterns holding
// NUL bytes use the sv suffix, because a plain literal would be cut at its first NUL when turned
// into a string_view.
constexpr Row kRows[] = {
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    {Kind::kBytes, true, "<?xml", {}, "text/xml; charset=utf-8"},
    bytes("%PDF-", "application/pdf"),
    bytes("%!PS-Adobe-", "application/postscript"),
    masked("\xFE\xFF..", "xx..", "text/plain; charset=utf-16be"),
    masked("\xFF\xFE..", "xx..", "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF.", "xxx.", "text/plain; charset=utf-8"),
    bytes("\0\0\x01\0"sv, "image/x-icon"),
    bytes("\0\0\x02\0"sv, "image/x-icon"),
    bytes("BM", "image/bmp"),
    bytes("GIF87a", "image/gif"),
    bytes("GIF89a", "image/gif"),
    masked("RIFF....WEBPVP", "xxxx....xxxxxx", "image/webp"),
    bytes("\x89PNG\r\n\x1A\n", "image/png"),
    bytes("\xFF\xD8\xFF", "image/jpeg"),
    masked("FORM....AIFF", "xxxx....xxxx", "audio/aiff"),
    bytes("ID3", "audio/mpeg"),
    bytes("OggS\0"sv, "application/ogg"),
    bytes("MThd\0\0\0\x06"sv, "audio/midi"),
    masked("RIFF....AVI ", "xxxx....xxxx", "video/avi"),
    masked("RIFF....WAVE", "xxxx....xxxx", "audio/wave"),
    {Kind::kMp4, false, {}, {}, "video/mp4"},
    bytes("\x1A\x45\xDF\xA3", "video/webm"),
    masked(kEotPattern, kEotMask, "application/vnd.ms-fontobject"),
    bytes("\0\x01\0\0"sv, "font/ttf"),
    bytes("OTTO", "font/otf"),
    bytes("ttcf", "font/collection"),
    bytes("wOFF", "font/woff"),
    bytes("wOF2", "font/woff2"),
    bytes("\x1F\x8B\x08", "application/x-gzip"),
    bytes("PK\x03\x04", "application/zip"),
    bytes("Rar!\x1A\x07\0"sv, "application/x-rar-compressed"),
    bytes("Rar!\x1A\x07\x01\0"sv, "application/x-rar-compressed"),
    bytes("\0asm"sv, "application/wasm"),
    {Kind::kText, true, {}, {}, kText},
};

// matches_bytes reads mask[i] for every i of the pattern, so a mask of a different length would
// read past its end; the static_assert rejects such a row when compiling.
constexpr bool masks_fit() {
  for (const Row& row : kRows)
    if (!row.mask.empty() && row.mask.size() != row.pattern.size()) return false;
  return true;
}
static_assert(masks_fit());

// Vertical tab (0x0B) is not in this set.
constexpr bool is_leading_whitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

inline unsigned char at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// One byte past the pattern must exist for the ' ' or '>' test, hence the <= check. For upper-case
// pattern letters, clearing bit 0x20 folds the data byte, so 'h' (0x68) becomes 'H' (0x48);
// non-letter pattern bytes such as '<' and '!' are compared exactly.
bool matches_html(std::string_view data, std::string_view pattern) {
  if (data.size() <= pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    unsigned char p = at(pattern, i);
    unsigned char d = at(data, i);
    if (p >= 'A' && p <= 'Z') d &= 0xDF;
    if (d != p) return false;
  }
  unsigned char next = at(data, pattern.size());
  return next == ' ' || next == '>';
}

bool matches_bytes(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (!mask.empty() && mask[i] == '.') continue;
    if (data[i] != pattern[i]) return false;
  }
  return true;
}

// The first four bytes are a big-endian box size that must be a multiple of 4 and fit in the data.
// For example, box 24 checks the brands at offsets 8, 16 and 20, skipping the minor version at 12.
bool matches_mp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t box = (std::uint32_t{at(data, 0)} << 24) | (std::uint32_t{at(data, 1)} << 16) |
                      (std::uint32_t{at(data, 2)} << 8) | std::uint32_t{at(data, 3)};
  if (box % 4 != 0 || box > data.size()) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Offset 8 holds the major brand, 12 the minor version, then brands follow.
  for (std::size_t off = 8; off < box; off += 4) {
    if (off == 12) continue;
    if (data.substr(off, 3) == "mp4") return true;
  }
  return false;
}

// Only bytes below 0x20 can be binary; tab, LF, FF, CR and ESC are let through, and 0x7F and above
// never count.
inline bool is_binary_byte(unsigned char c) {
  return c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0C && c != 0x0D && c != 0x1B;
}

bool is_text(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
#if defined(__SSE2__)
  // The text check is the common slow path (every row before it fails on the
  // first byte), so test 16 bytes at a time.
  const __m128i max_control = _mm_set1_epi8(0x1F);
  const __m128i tab = _mm_set1_epi8(0x09), lf = _mm_set1_epi8(0x0A), ff = _mm_set1_epi8(0x0C),
                cr = _mm_set1_epi8(0x0D), esc = _mm_set1_epi8(0x1B);
  // min_epu8(v, 0x1F) equals v exactly when a byte is 0x1F or less unsigned, marking control
  // bytes; andnot then clears the allowed ones.
  auto binary_mask = [&](std::size_t at) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, max_control), v);
    __m128i allowed =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf)),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, ff), _mm_cmpeq_epi8(v, cr)),
                                  _mm_cmpeq_epi8(v, esc)));
    return _mm_andnot_si128(allowed, control);
  };
  // Four 16-byte masks are ORed so one movemask test covers 64 bytes.
  for (; i + 64 <= data.size(); i += 64) {
    __m128i bad = _mm_or_si128(_mm_or_si128(binary_mask(i), binary_mask(i + 16)),
                               _mm_or_si128(binary_mask(i + 32), binary_mask(i + 48)));
    if (_mm_movemask_epi8(bad) != 0) return false;
  }
  for (; i + 16 <= data.size(); i += 16)
    if (_mm_movemask_epi8(binary_mask(i)) != 0) return false;
#endif
  // Finishes the bytes the vector loops left, or all of them without SSE2; the result is the same
  // either way.
  for (; i < data.size(); ++i)
    if (is_binary_byte(p[i])) return false;
  return true;
}

// False for rows with an empty pattern and for the EOT row, whose mask begins with '.'.
constexpr bool has_fixed_first(const Row& row) {
  return !row.pattern.empty() && (row.mask.empty() || row.mask[0] != '.');
}

// Bytes some row must start with; data starting with none of them (before or
// after its leading whitespace) can only match the rows in kOpenRows.
constexpr std::array<bool, 256> kStartByte = [] {
  std::array<bool, 256> t{};
  for (const Row& row : kRows)
    if (has_fixed_first(row)) t[static_cast<unsigned char>(row.pattern[0])] = true;
  return t;
}();

constexpr std::size_t kOpenRowCount = [] {
  std::size_t n = 0;
  for (const Row& row : kRows) n += !has_fixed_first(row);
  return n;
}();

// Keeps table order, so the open rows resolve in the same priority as in kRows.
constexpr std::array<const Row*, kOpenRowCount> kOpenRows = [] {
  std::array<const Row*, kOpenRowCount> rows{};
  std::size_t n = 0;
  for (const Row& row : kRows)
    if (!has_fixed_first(row)) rows[n++] = &row;
  return rows;
}();

// The first-byte test rejects most rows before their matcher runs.
bool matches(const Row& row, std::string_view data, std::string_view trimmed) {
  std::string_view d = row.after_whitespace ? trimmed : data;
  if (has_fixed_first(row) && (d.empty() || d[0] != row.pattern[0])) return false;
  switch (row.kind) {
    case Kind::kHtml:
      return matches_html(d, row.pattern);
    case Kind::kBytes:
      return matches_bytes(d, row.pattern, row.mask);
    case Kind::kMp4:
      return matches_mp4(d);
    case Kind::kText:
      return is_text(d);
  }
  // Reached by no listed kind; keeps every path returning.
  return false;
}

}  // namespace

std::string_view sniff_content_type(std::string_view data) {
  if (data.size() > kSniffLimit) data = data.substr(0, kSniffLimit);
  std::size_t first = 0;
  while (first < data.size() && is_leading_whitespace(at(data, first))) ++first;
  const std::string_view trimmed = data.substr(first);

  const bool may_start_row = (!data.empty() && kStartByte[at(data, 0)]) ||
                             (!trimmed.empty() && kStartByte[at(trimmed, 0)]);
  if (may_start_row) {
    for (const Row& row : kRows)
      if (matches(row, data, trimmed)) return row.type;
  } else {
    for (const Row* row : kOpenRows)
      if (matches(*row, data, trimmed)) return row->type;
  }
  return kBinary;
}

}  // namespace http
