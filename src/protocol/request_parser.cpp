#include "protocol/request_parser.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/text.h"
#include "protocol/header_map.h"

namespace http {
namespace {

using common::ascii_lower;
using common::escapes_well_formed;
using common::hex_value;
using common::iequals;
using common::is_sp_or_tab;
using common::trim_sp_tab;

constexpr std::string_view kReasonVersion = "unsupported protocol version";
constexpr std::string_view kReasonNoHost = "missing required Host header";
constexpr std::string_view kReasonBadHost = "malformed Host header";
constexpr std::string_view kReasonBadName = "invalid header name";

constexpr ReadResult outcome(ReadStatus s) {
  return ReadResult{s, 0, {}};
}
constexpr ReadResult kBad = outcome(ReadStatus::bad_request);
constexpr ReadResult kOk = outcome(ReadStatus::ok);
constexpr ReadResult kNeedMore = outcome(ReadStatus::need_more);

// Byte classes, one bit each, looked up once per byte.
enum : std::uint16_t {
  kCtl = 1 << 0,        // below 0x20 or 0x7F: never in a target
  kValueBad = 1 << 1,   // not allowed in a field value (tab is allowed)
  kNameOk = 1 << 2,     // token characters (kTokenChars) and space
  kHostField = 1 << 3,  // allowed in the Host field value
  kUserInfo = 1 << 4,   // allowed in the user part of an authority
  kUrlHost = 1 << 5,    // allowed in the host of an authority
  kScheme = 1 << 6,     // letters, digits, + - .
  kAlpha = 1 << 7,
};

constexpr std::array<std::uint16_t, 256> make_classes() {
  std::array<std::uint16_t, 256> t{};
  auto mark = [&t](std::string_view chars, std::uint16_t bit) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bit;
  };
  for (int c = 0; c < 0x20; ++c) t[c] |= kCtl | (c == '\t' ? 0 : kValueBad);
  t[0x7F] |= kCtl | kValueBad;
  for (int c = 0; c < 0x100; ++c)
    if (kTokenChars[c]) t[c] |= kNameOk;
  mark(" ", kNameOk);
  constexpr std::uint16_t kAlnumBits = kHostField | kUserInfo | kUrlHost | kScheme;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kAlnumBits;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kAlnumBits | kAlpha;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kAlnumBits | kAlpha;
  mark("!$%&'()*+,-.:;=[]_~", kHostField);
  mark("-._:~!$&'()*+,;=%@", kUserInfo);
  mark("-._~!$&'()*+,;=:[]<>\"", kUrlHost);
  for (int c = 0x80; c < 0x100; ++c) t[c] |= kUrlHost;
  mark("+-.", kScheme);
  return t;
}
constexpr auto kClass = make_classes();

inline bool has(unsigned char c, std::uint16_t bit) {
  return (kClass[c] & bit) != 0;
}

// Whether no byte of p[0, n) is barred from a field value. Checks eight bytes
// at a time for anything below 0x20 or equal to 0x7F, and looks closer only
// when a word has one (a tab, usually).
bool valid_value_bytes(const char* p, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, p + i, 8);
    std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHighs;
    std::uint64_t y = x ^ (kOnes * 0x7F);
    std::uint64_t del = (y - kOnes) & ~y & kHighs;
    if ((below_space | del) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j)
      if (has(p[j], kValueBad)) return false;
  }
  for (; i < n; ++i)
    if (has(p[i], kValueBad)) return false;
  return true;
}

// userinfo = *( unreserved / sub-delims / ":" / "@" / pct-encoded )
bool valid_user_info(std::string_view u) {
  for (unsigned char c : u)
    if (!has(c, kUserInfo)) return false;
  return escapes_well_formed(u);
}

// host = *( unreserved / sub-delims / ":" / "[" / "]" / "<" / ">" / DQUOTE
//           / %x80-FF / "%25" / "%" escape of a byte >= 0x80 )
bool valid_url_host(std::string_view h) {
  for (std::size_t i = 0; i < h.size(); ++i) {
    unsigned char c = h[i];
    if (c == '%') {
      if (i + 2 >= h.size() || hex_value(h[i + 1]) < 0 || hex_value(h[i + 2]) < 0) return false;
      int byte = hex_value(h[i + 1]) * 16 + hex_value(h[i + 2]);
      if (byte < 0x80 && byte != 0x25) return false;
      i += 2;
    } else if (!has(c, kUrlHost)) {
      return false;
    }
  }
  return true;
}

// The parts of a request target, as views into it.
struct TargetParts {
  std::string_view raw_path, raw_query, url_host, scheme;
};

// authority = [ userinfo "@" ] host [ ":" port ]    port = *DIGIT
// The user part runs to the last "@" and is dropped. A host that starts with
// "[" needs its "]", and then only a ":" right after the "]" starts a port.
bool parse_authority(std::string_view a, std::string_view& url_host) {
  std::size_t at = a.rfind('@');
  if (at != std::string_view::npos) {
    if (!valid_user_info(a.substr(0, at))) return false;
    a.remove_prefix(at + 1);
  }
  std::string_view host = a;
  std::string_view port;
  if (!a.empty() && a.front() == '[') {
    std::size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < a.size() && a[close + 1] == ':') {
      host = a.substr(0, close + 1);
      port = a.substr(close + 2);
    }
  } else if (std::size_t colon = a.rfind(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  for (char c : port)
    if (c < '0' || c > '9') return false;
  if (!valid_url_host(host)) return false;
  url_host = a;
  return true;
}

// hier-part = "//" authority path / "/" path / anything else (opaque)
// `rest` is what follows "scheme:"; fills the query, authority and raw path.
bool parse_hier_part(std::string_view rest, TargetParts& out) {
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) slash = rest.size();
    if (!parse_authority(rest.substr(0, slash), out.url_host)) return false;
    out.raw_path = rest.substr(slash);
  } else if (!rest.empty() && rest[0] == '/') {
    out.raw_path = rest;
  }
  // Otherwise opaque: the paths stay empty.
  return true;
}

// request-target = "*"                                        asterisk form
//                / authority [ path ] [ "?" query ]           CONNECT only
//                / scheme ":" hier-part [ "?" query ]         absolute form
//                / "/" path [ "?" query ]                     origin form
// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
// Every "%" of the path must start an escape.
bool parse_target(std::string_view method, std::string_view target, TargetParts& out) {
  out = TargetParts{};
  if (target.empty()) return false;
  for (unsigned char c : target)
    if (has(c, kCtl)) return false;
  if (target == "*") {
    out.raw_path = target;
    return true;
  }
  if (method == "CONNECT" && target.front() != '/') {
    // Read as if "http://" came first; the scheme is then dropped.
    std::size_t q = target.find('?');
    std::string_view hier = target.substr(0, q);
    if (q != std::string_view::npos) out.raw_query = target.substr(q + 1);
    std::size_t slash = hier.find('/');
    if (slash == std::string_view::npos) slash = hier.size();
    if (!parse_authority(hier.substr(0, slash), out.url_host)) return false;
    out.raw_path = hier.substr(slash);
  } else if (has(target.front(), kAlpha)) {
    std::size_t i = 1;
    while (i < target.size() && has(target[i], kScheme)) ++i;
    if (i == target.size() || target[i] != ':') return false;
    out.scheme = target.substr(0, i);
    if (!parse_hier_part(target.substr(i + 1), out)) return false;
  } else if (target.front() == '/') {
    std::size_t q = target.find('?');
    out.raw_path = target.substr(0, q);
    if (q != std::string_view::npos) out.raw_query = target.substr(q + 1);
  } else {
    return false;
  }
  return escapes_well_formed(out.raw_path);
}

// HTTP-version = "HTTP/" DIGIT "." DIGIT, exactly these 8 bytes.
bool valid_version(std::string_view v) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  return v[5] >= '0' && v[5] <= '9' && v[7] >= '0' && v[7] <= '9';
}

// The first line feed in p[0, n), or null. Field lines are mostly short: a
// plain loop finds their end before a library call would have started.
const char* find_line_feed(const char* p, std::size_t n) {
  const std::size_t near = n < 32 ? n : 32;
  for (std::size_t i = 0; i < near; ++i)
    if (p[i] == '\n') return p + i;
  if (n == near) return nullptr;
  return static_cast<const char*>(std::memchr(p + near, '\n', n - near));
}

void reset_request(Request& out) {
  out.method = out.target = out.raw_path = out.path = out.raw_query = {};
  out.scheme = out.url_host = out.host = out.proto = {};
  out.proto_major = out.proto_minor = 1;
  out.header.clear();
  out.content_length = 0;
  out.body.reset();
  out.wish = {};
}

}  // namespace

RequestReader::~RequestReader() {
  std::free(buf_);
}

void RequestReader::grow(std::size_t need) {
  std::size_t cap = std::max<std::size_t>(cap_ * 2, 2 * kBlock);
  while (cap < need) cap *= 2;
  // Only the live bytes move; realloc would copy the whole old buffer.
  char* bigger = static_cast<char*>(std::malloc(cap));
  if (bigger == nullptr) throw std::bad_alloc();
  if (end_ > 0) std::memcpy(bigger, buf_, end_);
  std::free(buf_);
  buf_ = bigger;
  cap_ = cap;
}

// Makes room for `want` bytes after end_. Bytes before the first one still
// needed are dropped by sliding the rest down; the buffer grows only when
// that is not enough, and never while a request views it.
void RequestReader::make_room(std::size_t want) {
  if (cap_ - end_ >= want) return;
  const bool reading_head = h_.phase != HeadState::Phase::idle;
  std::size_t keep_from = reading_head ? head_ : pos_;
  std::size_t floor = live_ ? pin_ : 0;
  if (keep_from > floor) {
    const std::size_t shift = keep_from - floor;
    std::memmove(buf_ + floor, buf_ + keep_from, end_ - keep_from);
    head_ = reading_head ? floor : head_;
    pos_ -= shift;
    end_ -= shift;
    if (cap_ - end_ >= want) return;
  }
  grow(end_ + want);
}

std::span<char> RequestReader::read_space() {
  std::size_t want = kBlock;
  if (h_.phase != HeadState::Phase::idle) want = std::min(want, h_.allowance);
  if (want == 0) return {};
  make_room(want);
  return {buf_ + end_, want};
}

void RequestReader::commit(std::size_t n) {
  end_ += n;
  if (h_.phase != HeadState::Phase::idle) h_.allowance -= std::min(n, h_.allowance);
}

void RequestReader::end_input(bool failed) {
  ended_ = true;
  failed_ = failed_ || failed;
}

void RequestReader::release_request() {
  live_ = false;
  pin_ = 0;
}

void RequestReader::reset() {
  release_request();
  h_ = HeadState{};
  pos_ = end_ = head_ = 0;
  ended_ = failed_ = false;
  if (cap_ > kKeptBuffer) {
    std::free(buf_);
    buf_ = nullptr;
    cap_ = 0;
  }
}

// A failure while the allowance is used up is the head being too large,
// whatever the failure was.
ReadResult RequestReader::failure(ReadResult r) const {
  if (r.status == ReadStatus::bad_request && h_.allowance == 0)
    return outcome(ReadStatus::head_too_large);
  return r;
}

ReadResult RequestReader::read_head(bool after_post, Request& out) {
  if (h_.phase == HeadState::Phase::idle) {
    release_request();
    h_ = HeadState{};
    h_.phase = after_post ? HeadState::Phase::skip : HeadState::Phase::request_line;
    h_.allowance = kHeadAllowance;
    head_ = pos_;
    reset_request(out);
  }
  ReadResult r = parse_lines(out);
  if (r.status != ReadStatus::need_more) {
    if (r.status != ReadStatus::ok) {
      pos_ = end_;  // the connection is finished with
      release_request();
    }
    h_.phase = HeadState::Phase::idle;
  }
  return r;
}

// head = [ stray line ends after a POST ] request-line header-section
// stray = *4( CR / LF ), see kStrayLineEnds. False while more bytes are
// needed to know.
bool RequestReader::skip_stray_line_ends() {
  HeadState& h = h_;
  while (h.skipped < kStrayLineEnds && head_ + h.skipped < end_ &&
         (buf_[head_ + h.skipped] == '\r' || buf_[head_ + h.skipped] == '\n'))
    ++h.skipped;
  if (h.skipped < kStrayLineEnds && head_ + h.skipped == end_ && !ended_) return false;
  h.line_start = h.scan = h.skipped;
  h.phase = HeadState::Phase::request_line;
  return true;
}

// What an unfinished head comes to when no line end is in sight.
ReadResult RequestReader::unfinished(std::size_t avail) const {
  if (!ended_) return h_.allowance == 0 ? outcome(ReadStatus::head_too_large) : kNeedMore;
  if (failed_) return outcome(ReadStatus::end_of_input);
  // The bytes before the end count as the request line; valid or not, the
  // head ends there unfinished.
  if (h_.phase == HeadState::Phase::request_line && avail == h_.line_start)
    return outcome(ReadStatus::end_of_input);
  return failure(kBad);
}

// request-line = method SP request-target SP HTTP-version
// Split at the first two spaces only: a doubled space or trailing text ends
// up in the target or the version, which then refuse it.
bool RequestReader::request_line(std::string_view text, std::size_t line_end,
                                 RequestHeaders& fields) {
  HeadState& h = h_;
  const char* base = buf_ + head_;
  const std::size_t sp1 = text.find(' ');
  if (sp1 == std::string_view::npos) return false;
  const std::size_t sp2 = text.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  const std::string_view method = text.substr(0, sp1);
  const std::string_view target = text.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = text.substr(sp2 + 1);
  TargetParts parts;
  if (!is_token(method) || !valid_version(version) || !parse_target(method, target, parts))
    return false;
  const auto at = [base](std::string_view s) {
    return Span{static_cast<std::uint32_t>(s.data() - base), static_cast<std::uint32_t>(s.size())};
  };
  h.method = at(method);
  h.target = at(target);
  h.version = at(version);
  h.raw_path = at(parts.raw_path);
  h.raw_query = at(parts.raw_query);
  h.url_host = at(parts.url_host);
  h.scheme = at(parts.scheme);
  h.phase = HeadState::Phase::fields;
  fields.start(line_end + 1);
  return true;
}

// head = [ stray line ends after a POST ] request-line header-section
ReadResult RequestReader::parse_lines(Request& out) {
  HeadState& h = h_;
  if (h.phase == HeadState::Phase::skip && !skip_stray_line_ends())
    return h.allowance == 0 ? outcome(ReadStatus::head_too_large) : kNeedMore;
  for (;;) {
    char* base = buf_ + head_;
    const std::size_t avail = end_ - head_;
    const char* lf = find_line_feed(base + h.scan, avail - h.scan);
    if (lf == nullptr) {
      h.scan = avail;
      return unfinished(avail);
    }
    const std::size_t e = static_cast<std::size_t>(lf - base);
    std::size_t len = e - h.line_start;
    char* line = base + h.line_start;
    if (len > 0 && line[len - 1] == '\r') --len;

    if (h.phase == HeadState::Phase::request_line) {
      if (!request_line(std::string_view(line, len), e, out.header)) return failure(kBad);
    } else if (len == 0) {
      return complete(e + 1, out);
    } else if (ReadResult r = field_line(line, len, out.header); r.status != ReadStatus::ok) {
      return failure(r);
    }
    h.line_start = h.scan = e + 1;
  }
}

// header-section = *( field-line / obs-fold ) empty-line
// field-line     = name ":" OWS value OWS      name = 1*( tchar / SP )
// obs-fold       = ( SP / HTAB ) text          joined to the value with one SP
// value bytes    = HTAB / %x20-7E / %x80-FF
ReadResult RequestReader::field_line(char* line, std::size_t len, RequestHeaders& fields) {
  char* head = buf_ + head_;
  if (is_sp_or_tab(line[0])) {
    if (!valid_value_bytes(line, len)) return kBad;
    // Only the two pieces are trimmed, never the joined value.
    return fields.continue_last(head, trim_sp_tab(std::string_view(line, len))) ? kOk : kBad;
  }
  // The name runs to the first ':'; any byte before it that is not a name
  // byte, or no ':' at all, refuses the line.
  std::size_t name_len = 0;
  bool name_token = true;
  while (name_len < len && has(line[name_len], kNameOk)) {
    if (line[name_len] == ' ') name_token = false;
    ++name_len;
  }
  if (!name_token) h_.name_with_space = true;
  if (name_len == 0 || name_len == len || line[name_len] != ':') return kBad;
  if (!valid_value_bytes(line + name_len + 1, len - name_len - 1)) return kBad;
  fields.add_line(head, std::string_view(line, name_len),
                  trim_sp_tab(std::string_view(line + name_len + 1, len - name_len - 1)));
  return kOk;
}

// The request's views, once its head is complete. The request will view the
// buffer until it is released: the buffer is made ready first for the reads
// that may follow (the body, the next head's first block), so that it never
// has to move under the views.
void RequestReader::make_views(std::size_t head_len, Request& out) {
  HeadState& h = h_;
  if (cap_ - (head_ + head_len) < (end_ - head_ - head_len) + 2 * kBlock && head_ > 0) {
    // What came before this head is finished with: the head goes to the front.
    std::memmove(buf_, buf_ + head_, end_ - head_);
    end_ -= head_;
    pos_ -= head_;
    head_ = 0;
  }
  const std::size_t head_end = head_ + head_len;
  const std::size_t leftover = end_ - head_end;
  if (cap_ - head_end < leftover + 2 * kBlock) grow(head_end + leftover + 2 * kBlock);

  char* base = buf_ + head_;
  const auto view = [base](Span s) { return std::string_view(base + s.off, s.len); };
  out.method = view(h.method);
  out.target = view(h.target);
  out.proto = view(h.version);
  out.proto_major = out.proto[5] - '0';
  out.proto_minor = out.proto[7] - '0';
  out.raw_path = view(h.raw_path);
  out.raw_query = view(h.raw_query);
  out.url_host = view(h.url_host);
  out.scheme = view(h.scheme);
  if (std::any_of(out.scheme.begin(), out.scheme.end(),
                  [](char c) { return c >= 'A' && c <= 'Z'; })) {
    out.scheme_storage = common::ascii_lower(out.scheme);
    out.scheme = out.scheme_storage;
  }
  // path-decoded: each "%" HEXDIG HEXDIG becomes its byte (known well formed).
  out.path = common::percent_decode(out.raw_path, out.path_storage);
  out.header.finish(base);
  pos_ = head_end;
  pin_ = head_end;
  live_ = true;
}

// Transfer-Encoding = "chunked" (one line, any case; HTTP/1.1 and later)
// Content-Length    = 1*DIGIT, at most 2^63 - 1, repeated lines identical
ReadResult RequestReader::framing(Request& out) {
  RequestHeaders& hdr = out.header;
  const auto seen = [&hdr](KnownField f) { return hdr.count(f) != 0; };
  bool chunked = false;
  if (seen(KnownField::transfer_encoding)) {
    const bool one_chunked = hdr.count(KnownField::transfer_encoding) == 1 &&
                             iequals(hdr.get(KnownField::transfer_encoding), "chunked");
    hdr.remove(KnownField::transfer_encoding);
    if (!out.proto_at_least(1, 1)) {
      // Not framing for 1.0, but a sign of a confused or hostile
      // intermediary.
      out.wish.transfer_coding_on_10 = true;
    } else if (!one_chunked) {
      return outcome(ReadStatus::unsupported_transfer_coding);
    } else {
      chunked = true;
    }
  }
  if (chunked) {
    out.content_length = -1;
    if (seen(KnownField::content_length)) {
      // Both framings present: a classic smuggling shape.
      hdr.remove(KnownField::content_length);
      out.wish.both_framings = true;
    }
    bool bad_trailer = false;
    if (seen(KnownField::trailer))
      hdr.for_each_value(KnownField::trailer, [&](std::string_view v) {
        bad_trailer = bad_trailer || value_lists_word(v, "Transfer-Encoding") ||
                      value_lists_word(v, "Trailer") || value_lists_word(v, "Content-Length");
      });
    return bad_trailer ? kBad : kOk;
  }
  if (!seen(KnownField::content_length)) return kOk;
  const std::string_view first = hdr.get(KnownField::content_length);
  bool same = true;
  std::size_t lines = 0;
  hdr.for_each_value(KnownField::content_length, [&](std::string_view v) {
    same = same && v == first;
    ++lines;
  });
  const std::optional<std::int64_t> length = common::parse_decimal(first);
  if (!same || !length) return kBad;
  out.content_length = *length;
  if (lines > 1) hdr.keep_first(KnownField::content_length);
  return kOk;
}

// What the Connection field says about keeping the connection.
void RequestReader::connection_wish(Request& out) const {
  const RequestHeaders& hdr = out.header;
  RequestWish& w = out.wish;
  if (hdr.count(KnownField::connection) != 0) {
    hdr.for_each_value(KnownField::connection, [&](std::string_view v) {
      w.lists_close = w.lists_close || value_lists_word(v, "close");
      w.lists_keep_alive = w.lists_keep_alive || value_lists_word(v, "keep-alive");
    });
  }
  const std::string_view first = hdr.get(KnownField::connection);
  w.first_holds_close = value_holds_token(first, "close");
  w.first_holds_keep_alive = value_holds_token(first, "keep-alive");
}

// The checks on a complete head, in their fixed order: one Host line at most,
// the host, framing, the HTTP/2 preface, the version, a required Host, the Host
// bytes, names with spaces. Then the close and keep-alive wishes and the body.
ReadResult RequestReader::complete(std::size_t head_len, Request& out) {
  const HeadState& h = h_;
  make_views(head_len, out);
  RequestHeaders& hdr = out.header;
  // Whether the header section was empty, asked before anything is removed.
  const bool preface =
      out.method == "PRI" && hdr.empty() && out.path == "*" && out.proto == "HTTP/2.0";
  if (hdr.count(KnownField::pragma) != 0 && hdr.count(KnownField::cache_control) == 0 &&
      hdr.get(KnownField::pragma) == "no-cache")
    hdr.add("Cache-Control", "no-cache");

  const std::size_t host_lines = hdr.count(KnownField::host);
  if (host_lines > 1) return kBad;
  bool host_malformed = false;
  if (host_lines == 1) {
    // Judged now, while the value is at hand; reported in its turn below.
    const std::string_view host_field = hdr.get(KnownField::host);
    host_malformed = !std::all_of(host_field.begin(), host_field.end(),
                                  [](unsigned char c) { return has(c, kHostField); });
    out.host = host_field;
  }
  if (!out.url_host.empty()) out.host = out.url_host;

  if (ReadResult r = framing(out); r.status != ReadStatus::ok) return r;

  if (preface) {
    out.content_length = -1;
    out.wish.preface = true;
  }

  const bool version_ok = out.proto_major == 1 || (out.proto_major == 2 && out.proto_minor == 0 &&
                                                   out.method == "PRI" && out.target == "*");
  if (!version_ok) return ReadResult{ReadStatus::rejected, 505, kReasonVersion};
  if (out.proto_at_least(1, 1) && host_lines == 0 && !preface && out.method != "CONNECT")
    return ReadResult{ReadStatus::rejected, 400, kReasonNoHost};
  if (host_malformed) return ReadResult{ReadStatus::rejected, 400, kReasonBadHost};
  if (h.name_with_space) return ReadResult{ReadStatus::rejected, 400, kReasonBadName};
  // The host view stays valid: removal keeps the value's bytes.
  hdr.remove(KnownField::host);

  connection_wish(out);
  if (out.content_length > 0)
    out.body.decoder.reset_fixed(out.content_length);
  else if (out.content_length < 0 && !preface)
    out.body.decoder.reset_chunked();
  return kOk;
}

BodyDecoder::Step RequestReader::decode_body(BodyDecoder& decoder, std::size_t max) {
  BodyDecoder::Step step = decoder.decode(buf_ + pos_, end_ - pos_, ended_, max);
  pos_ += step.consumed;
  return step;
}

bool value_lists_word(std::string_view value, std::string_view word) {
  for (;;) {
    std::size_t comma = value.find(',');
    if (iequals(trim_sp_tab(value.substr(0, comma)), word)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool value_holds_token(std::string_view value, std::string_view token) {
  if (token.empty()) return false;
  auto boundary = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
  for (std::size_t i = 0; i + token.size() <= value.size(); ++i) {
    if (!iequals(value.substr(i, token.size()), token)) continue;
    std::size_t after = i + token.size();
    if ((i == 0 || boundary(value[i - 1])) && (after == value.size() || boundary(value[after])))
      return true;
  }
  return false;
}

}  // namespace http
