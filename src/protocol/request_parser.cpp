#include "protocol/request_parser.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/text.h"

namespace http {
namespace {

using Fill = ConnReader::Fill;

constexpr std::string_view kReasonVersion = "unsupported protocol version";
constexpr std::string_view kReasonNoHost = "missing required Host header";
constexpr std::string_view kReasonBadHost = "malformed Host header";
constexpr std::string_view kReasonBadName = "invalid header name";

// Byte classes, one bit each, looked up once per byte.
enum : std::uint16_t {
  kCtl = 1 << 0,        // below 0x20 or 0x7F: never in a target
  kValueBad = 1 << 1,   // not allowed in a field value (tab is allowed)
  kNameOk = 1 << 2,     // token characters and space
  kHostField = 1 << 3,  // allowed in the Host field value
  kUserInfo = 1 << 4,   // allowed in the user part of an authority
  kUrlHost = 1 << 5,    // allowed in the host of an authority
  kHex = 1 << 6,
  kScheme = 1 << 7,  // letters, digits, + - .
  kAlpha = 1 << 8,
};

constexpr std::array<std::uint16_t, 256> make_classes() {
  std::array<std::uint16_t, 256> t{};
  auto mark = [&t](std::string_view chars, std::uint16_t bit) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bit;
  };
  for (int c = 0; c < 0x20; ++c) t[c] |= kCtl | (c == '\t' ? 0 : kValueBad);
  t[0x7F] |= kCtl | kValueBad;
  constexpr std::uint16_t kAlnumBits = kNameOk | kHostField | kUserInfo | kUrlHost | kScheme;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kAlnumBits | kHex;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kAlnumBits | kAlpha;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kAlnumBits | kAlpha;
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= kHex;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= kHex;
  mark("!#$%&'*+-.^_`|~ ", kNameOk);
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

inline bool is_sp_or_tab(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim_sp_tab(std::string_view s) {
  while (!s.empty() && is_sp_or_tab(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_sp_or_tab(s.back())) s.remove_suffix(1);
  return s;
}

// Orders field names the way the header map stores them: by canonical form
// (token names) or as sent (names with a space), byte by byte.
bool canonical_less(std::string_view a, bool a_token, std::string_view b, bool b_token) {
  auto canon = [](char c, bool upper) {
    if (upper && c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
  };
  bool ua = true, ub = true;
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    char ca = a_token ? canon(a[i], ua) : a[i];
    char cb = b_token ? canon(b[i], ub) : b[i];
    ua = a[i] == '-';
    ub = b[i] == '-';
    if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb);
  }
  return a.size() < b.size();
}

// Whether every "%" in s starts a "%" HEXDIG HEXDIG escape.
bool escapes_well_formed(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !has(s[i + 1], kHex) || !has(s[i + 2], kHex)) return false;
    i += 2;
  }
  return true;
}

// path-decoded = the raw path with each "%" HEXDIG HEXDIG replaced by its
// byte; a "%" without two hex digits refuses the target.
bool decode_path(std::string_view raw, std::string& out) {
  const void* pct = std::memchr(raw.data(), '%', raw.size());
  if (pct == nullptr) {
    out.assign(raw);
    return true;
  }
  if (!escapes_well_formed(raw)) return false;
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      out.push_back(static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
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
      if (i + 2 >= h.size() || !has(h[i + 1], kHex) || !has(h[i + 2], kHex)) return false;
      int byte = hex_value(h[i + 1]) * 16 + hex_value(h[i + 2]);
      if (byte < 0x80 && byte != 0x25) return false;
      i += 2;
    } else if (!has(c, kUrlHost)) {
      return false;
    }
  }
  return true;
}

// authority = [ userinfo "@" ] host [ ":" port ]    port = *DIGIT
// The user part runs to the last "@" and is dropped. A host that starts with
// "[" needs its "]", and then only a ":" right after the "]" starts a port.
bool parse_authority(std::string_view a, std::string& url_host) {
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
  url_host.assign(a);
  return true;
}

// hier-part = "//" authority path / "/" path / anything else (opaque)
// `rest` is what follows "scheme:"; fills the query, authority and raw path.
bool parse_hier_part(std::string_view rest, Request& out) {
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) slash = rest.size();
    if (!parse_authority(rest.substr(0, slash), out.url_host)) return false;
    out.raw_path.assign(rest.substr(slash));
  } else if (!rest.empty() && rest[0] == '/') {
    out.raw_path.assign(rest);
  }
  // Otherwise opaque: the paths stay empty.
  return true;
}

// request-target = "*"                                        asterisk form
//                / authority [ path ] [ "?" query ]           CONNECT only
//                / scheme ":" hier-part [ "?" query ]         absolute form
//                / "/" path [ "?" query ]                     origin form
// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool parse_target(std::string_view method, std::string_view target, Request& out) {
  if (target.empty()) return false;
  for (unsigned char c : target)
    if (has(c, kCtl)) return false;
  if (target == "*") {
    // push_back rather than assign: g++ 12 warns falsely (-Wrestrict) on a
    // one-byte assign here.
    out.raw_path.clear();
    out.raw_path.push_back('*');
    out.path.clear();
    out.path.push_back('*');
    return true;
  }
  if (method == "CONNECT" && target.front() != '/') {
    // Read as if "http://" came first; the scheme is then dropped.
    std::size_t q = target.find('?');
    std::string_view hier = target.substr(0, q);
    if (q != std::string_view::npos) out.raw_query.assign(target.substr(q + 1));
    std::size_t slash = hier.find('/');
    if (slash == std::string_view::npos) slash = hier.size();
    if (!parse_authority(hier.substr(0, slash), out.url_host)) return false;
    out.raw_path.assign(hier.substr(slash));
  } else if (has(target.front(), kAlpha)) {
    std::size_t i = 1;
    while (i < target.size() && has(target[i], kScheme)) ++i;
    if (i == target.size() || target[i] != ':') return false;
    out.scheme.assign(target.substr(0, i));
    for (char& c : out.scheme) c = ascii_lower(c);
    if (!parse_hier_part(target.substr(i + 1), out)) return false;
  } else if (target.front() == '/') {
    std::size_t q = target.find('?');
    out.raw_path.assign(target.substr(0, q));
    if (q != std::string_view::npos) out.raw_query.assign(target.substr(q + 1));
  } else {
    return false;
  }
  return decode_path(out.raw_path, out.path);
}

// HTTP-version = "HTTP/" DIGIT "." DIGIT, exactly these 8 bytes.
bool parse_version(std::string_view v, Request& out) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  out.proto.assign(v);
  out.proto_major = v[5] - '0';
  out.proto_minor = v[7] - '0';
  return true;
}

// request-line = method SP request-target SP HTTP-version
// Split at the first two spaces only: a doubled space or trailing text ends up
// in the target or the version, which then refuse it.
bool parse_request_line(std::string_view line, Request& out) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!is_token(method)) return false;
  if (!parse_version(line.substr(sp2 + 1), out)) return false;
  out.method.assign(method);
  out.target.assign(target);
  return parse_target(method, target, out);
}

// Content-Length = 1*DIGIT, at most 2^63 - 1.
bool parse_content_length(std::string_view v, std::int64_t& out) {
  if (v.empty()) return false;
  constexpr std::uint64_t kMax = 9223372036854775807ULL;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (kMax - d) / 10) return false;
    n = n * 10 + d;
  }
  out = static_cast<std::int64_t>(n);
  return true;
}

void reset(Request& out) {
  out.method.clear();
  out.target.clear();
  out.raw_path.clear();
  out.path.clear();
  out.raw_query.clear();
  out.scheme.clear();
  out.url_host.clear();
  out.host.clear();
  out.proto.clear();
  out.proto_major = 1;
  out.proto_minor = 1;
  out.header.clear();
  out.content_length = 0;
  out.body.reset_empty();
  out.close = false;
  out.keep_alive = false;
}

// Reads the lines of one head straight out of the reader's buffer. Nothing is
// consumed until the head is complete, so offsets from reader.data() stay
// valid while the buffer grows.
class LineReader {
 public:
  enum class Status { line, partial, end, error, limit };

  explicit LineReader(ConnReader& r) : r_(r), d_(r.data()), n_(r.buffered()) {}

  // The buffered bytes; offsets into them hold until the head is consumed.
  const char* data() const { return d_; }

  // line = *OCTET [ CR ] LF; the CR is dropped. `partial` is the
  // unterminated rest before the end of input.
  Status next(std::size_t& off, std::size_t& len) {
    std::size_t scan = pos_;
    for (;;) {
      if (const void* lf = std::memchr(d_ + scan, '\n', n_ - scan)) {
        std::size_t e = static_cast<const char*>(lf) - d_;
        off = pos_;
        len = e - pos_;
        if (len > 0 && d_[e - 1] == '\r') --len;
        pos_ = e + 1;
        return Status::line;
      }
      scan = n_;
      switch (fill()) {
        case Fill::ok:
          continue;
        case Fill::end:
          if (n_ == pos_) return Status::end;
          off = pos_;
          len = n_ - pos_;
          pos_ = n_;
          return Status::partial;
        case Fill::error:
          return Status::error;
        case Fill::limit:
          return Status::limit;
      }
    }
  }

  // stray = *max( CR / LF ): some clients end a POST body with an extra line
  // end that no length covers.
  void skip_line_ends(std::size_t max) {
    for (std::size_t i = 0; i < max; ++i) {
      if (pos_ == n_ && fill() != Fill::ok) return;
      if (d_[pos_] != '\r' && d_[pos_] != '\n') return;
      ++pos_;
    }
  }

  std::size_t pos() const { return pos_; }

 private:
  Fill fill() {
    Fill f = r_.fill();
    d_ = r_.data();
    n_ = r_.buffered();
    return f;
  }

  ConnReader& r_;
  const char* d_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

// The field names the parser itself acts on. Noting them while scanning saves
// map lookups for the many heads that do not carry them.
constexpr unsigned kSeenHost = 1u << 0;
constexpr unsigned kSeenPragma = 1u << 1;
constexpr unsigned kSeenTrailer = 1u << 2;
constexpr unsigned kSeenConnection = 1u << 3;
constexpr unsigned kSeenCacheControl = 1u << 4;
constexpr unsigned kSeenContentLength = 1u << 5;
constexpr unsigned kSeenTransferEncoding = 1u << 6;

unsigned classify_name(std::string_view name) {
  switch (name.size()) {
    case 4:
      return iequals(name, "Host") ? kSeenHost : 0;
    case 6:
      return iequals(name, "Pragma") ? kSeenPragma : 0;
    case 7:
      return iequals(name, "Trailer") ? kSeenTrailer : 0;
    case 10:
      return iequals(name, "Connection") ? kSeenConnection : 0;
    case 13:
      return iequals(name, "Cache-Control") ? kSeenCacheControl : 0;
    case 14:
      return iequals(name, "Content-Length") ? kSeenContentLength : 0;
    case 17:
      return iequals(name, "Transfer-Encoding") ? kSeenTransferEncoding : 0;
    default:
      return 0;
  }
}

class HeadParser {
 public:
  HeadParser(ConnReader& r, Request& out) : r_(r), out_(out), lines_(r) {}

  ReadResult read_head(std::string_view previous_method);
  ReadResult check_head();
  std::size_t head_size() const { return lines_.pos(); }

 private:
  ReadResult read_fields();
  void flush_field();
  ReadResult framing(bool& te_on_http10);

  ConnReader& r_;
  Request& out_;
  LineReader lines_;
  std::size_t field_lines_ = 0;
  std::size_t host_lines_ = 0;
  unsigned seen_ = 0;  // kSeen* bits of the field names present
  bool name_with_space_ = false;

  // The field line waiting to see whether continuation lines follow.
  bool pending_ = false;
  std::size_t name_off_ = 0, name_len_ = 0, value_off_ = 0, value_len_ = 0;
  bool name_token_ = true;
  bool folded_ = false;
  std::string fold_;

  // The map keeps its names sorted, so inserting many new names out of order
  // costs a shift each. Past the first few fields, lines wait here and go in
  // sorted, which keeps a head of many small fields linear.
  static constexpr std::size_t kDirectFields = 32;
  struct Deferred {
    std::size_t name_off, name_len, value_off, value_len;
    bool name_token;
    std::size_t fold;  // index into folds_, or npos
  };
  std::vector<Deferred> deferred_;
  std::vector<std::string> folds_;
  void add_deferred();
};

constexpr ReadResult outcome(ReadStatus s) {
  return ReadResult{s, 0, {}};
}
constexpr ReadResult kBad = outcome(ReadStatus::bad_request);
constexpr ReadResult kOk = outcome(ReadStatus::ok);

ReadResult line_failure(LineReader::Status s) {
  if (s == LineReader::Status::error) return outcome(ReadStatus::end_of_input);
  if (s == LineReader::Status::limit) return outcome(ReadStatus::head_too_large);
  return kBad;  // the connection ended inside the head
}

// head = [ stray line ends after a POST ] request-line header-section
// Only this part is under the allowance; the checks after it need no bytes.
ReadResult HeadParser::read_head(std::string_view previous_method) {
  if (previous_method == "POST") lines_.skip_line_ends(4);
  std::size_t off = 0, len = 0;
  LineReader::Status s = lines_.next(off, len);
  if (s == LineReader::Status::end) return outcome(ReadStatus::end_of_input);
  if (s != LineReader::Status::line && s != LineReader::Status::partial) return line_failure(s);
  if (!parse_request_line(std::string_view(lines_.data() + off, len), out_)) return kBad;
  return read_fields();
}

void HeadParser::flush_field() {
  if (!pending_) return;
  pending_ = false;
  if (field_lines_ > kDirectFields) {
    std::size_t fold = std::string::npos;
    if (folded_) {
      fold = folds_.size();
      folds_.emplace_back(fold_);
      folded_ = false;
    }
    deferred_.push_back({name_off_, name_len_, value_off_, value_len_, name_token_, fold});
    return;
  }
  const char* d = lines_.data();
  std::string_view name(d + name_off_, name_len_);
  if (folded_) {
    folded_ = false;
    out_.header.add(name, fold_);
  } else {
    out_.header.add(name, std::string_view(d + value_off_, value_len_));
  }
}

void HeadParser::add_deferred() {
  const char* d = lines_.data();
  // Stable, so the values of one name keep their order of arrival.
  std::stable_sort(deferred_.begin(), deferred_.end(), [d](const Deferred& a, const Deferred& b) {
    return canonical_less(std::string_view(d + a.name_off, a.name_len), a.name_token,
                          std::string_view(d + b.name_off, b.name_len), b.name_token);
  });
  for (const Deferred& f : deferred_) {
    std::string_view value = f.fold == std::string::npos
                                 ? std::string_view(d + f.value_off, f.value_len)
                                 : std::string_view(folds_[f.fold]);
    out_.header.add(std::string_view(d + f.name_off, f.name_len), value);
  }
}

// header-section = *( field-line / obs-fold ) empty-line
// field-line     = name ":" OWS value OWS      name = 1*( tchar / SP )
// obs-fold       = ( SP / HTAB ) text          joined to the value with one SP
// value bytes    = HTAB / %x20-7E / %x80-FF
ReadResult HeadParser::read_fields() {
  for (;;) {
    std::size_t off = 0, len = 0;
    LineReader::Status s = lines_.next(off, len);
    if (s != LineReader::Status::line) return line_failure(s);
    if (len == 0) break;
    const char* d = lines_.data();
    const char* line = d + off;

    if (is_sp_or_tab(line[0])) {
      if (!pending_) return kBad;  // nothing to continue
      if (!valid_value_bytes(line, len)) return kBad;
      if (!folded_) {
        fold_.assign(d + value_off_, value_len_);
        folded_ = true;
      }
      fold_.push_back(' ');
      fold_.append(trim_sp_tab(std::string_view(line, len)));
      continue;
    }

    // The name runs to the first ':'; any byte before it that is not a name
    // byte, or no ':' at all, refuses the line.
    std::size_t name_len = 0;
    bool name_token = true;
    while (name_len < len && has(line[name_len], kNameOk)) {
      if (line[name_len] == ' ') name_token = false;
      ++name_len;
    }
    if (!name_token) name_with_space_ = true;
    if (name_len == 0 || name_len == len || line[name_len] != ':') return kBad;
    std::size_t v = name_len + 1;
    std::size_t v_end = len;
    if (!valid_value_bytes(line + v, len - v)) return kBad;
    while (v < v_end && is_sp_or_tab(line[v])) ++v;
    while (v_end > v && is_sp_or_tab(line[v_end - 1])) --v_end;

    if (unsigned bit = classify_name(std::string_view(line, name_len))) {
      seen_ |= bit;
      if (bit == kSeenHost) ++host_lines_;
    }
    flush_field();
    pending_ = true;
    name_off_ = off;
    name_len_ = name_len;
    name_token_ = name_token;
    value_off_ = off + v;
    value_len_ = v_end - v;
    ++field_lines_;
  }
  flush_field();
  if (!deferred_.empty()) add_deferred();

  HeaderMap& h = out_.header;
  if ((seen_ & (kSeenPragma | kSeenCacheControl)) == kSeenPragma && h.get("Pragma") == "no-cache")
    h.add("Cache-Control", "no-cache");
  return kOk;
}

// Transfer-Encoding = "chunked" (one line, any case; HTTP/1.1 and later)
// Content-Length    = 1*DIGIT, repeated lines identical
ReadResult HeadParser::framing(bool& te_on_http10) {
  HeaderMap& h = out_.header;
  bool http11 = out_.proto_at_least(1, 1);
  bool chunked = false;
  if (seen_ & kSeenTransferEncoding) {
    const auto* te = h.values("Transfer-Encoding");
    bool one_chunked = te->size() == 1 && iequals(te->front(), "chunked");
    h.remove("Transfer-Encoding");
    if (!http11) {
      // Not framing for 1.0, but a sign of a confused or hostile intermediary:
      // do not reuse the connection.
      te_on_http10 = true;
    } else if (!one_chunked) {
      return outcome(ReadStatus::unsupported_transfer_coding);
    } else {
      chunked = true;
    }
  }

  if (chunked) {
    out_.content_length = -1;
    if (seen_ & kSeenContentLength) {
      // Both framings present: a classic smuggling shape, so the connection
      // is not reused after this request.
      h.remove("Content-Length");
      out_.close = true;
    }
    if (seen_ & kSeenTrailer) {
      for (const std::string& v : *h.values("Trailer")) {
        if (value_lists_word(v, "Transfer-Encoding") || value_lists_word(v, "Trailer") ||
            value_lists_word(v, "Content-Length"))
          return kBad;
      }
    }
    return kOk;
  }

  if (seen_ & kSeenContentLength) {
    const auto* cl = h.values("Content-Length");
    const std::string& first = cl->front();
    for (const std::string& v : *cl)
      if (v != first) return kBad;
    if (!parse_content_length(first, out_.content_length)) return kBad;
    if (cl->size() > 1) {
      std::string merged = first;
      h.set("Content-Length", merged);
    }
  }
  return kOk;
}

// The checks on a complete head, in their fixed order: one Host line at most,
// the host, framing, the HTTP/2 preface, the version, a required Host, the Host
// bytes, names with spaces. Then the close and keep-alive wishes and the body.
ReadResult HeadParser::check_head() {
  HeaderMap& h = out_.header;
  const std::size_t host_lines = host_lines_;
  if (host_lines > 1) return kBad;
  bool host_malformed = false;
  if (host_lines == 1) {
    // Judged now, while the value is at hand; reported in its turn below.
    std::string_view host_field = h.get("Host");
    for (unsigned char c : host_field) host_malformed = host_malformed || !has(c, kHostField);
    if (out_.url_host.empty()) out_.host = host_field;
  }
  if (!out_.url_host.empty()) out_.host = out_.url_host;

  bool te_on_http10 = false;
  if (ReadResult r = framing(te_on_http10); r.status != ReadStatus::ok) return r;

  bool preface =
      out_.method == "PRI" && field_lines_ == 0 && out_.path == "*" && out_.proto == "HTTP/2.0";
  if (preface) out_.content_length = -1;

  bool version_ok = out_.proto_major == 1 || (out_.proto_major == 2 && out_.proto_minor == 0 &&
                                              out_.method == "PRI" && out_.target == "*");
  if (!version_ok) return ReadResult{ReadStatus::rejected, 505, kReasonVersion};

  if (out_.proto_at_least(1, 1) && host_lines == 0 && !preface && out_.method != "CONNECT")
    return ReadResult{ReadStatus::rejected, 400, kReasonNoHost};

  if (host_malformed) return ReadResult{ReadStatus::rejected, 400, kReasonBadHost};

  if (name_with_space_) return ReadResult{ReadStatus::rejected, 400, kReasonBadName};

  if (host_lines > 0) h.remove("Host");

  // Close and keep-alive wishes.
  bool http11 = out_.proto_at_least(1, 1);
  bool lists_close = false, lists_keep_alive = false;
  std::string_view first_connection;
  if (seen_ & kSeenConnection) {
    const auto* conn = h.values("Connection");
    if (!conn->empty()) first_connection = conn->front();
    for (const std::string& v : *conn) {
      lists_close = lists_close || value_lists_word(v, "close");
      lists_keep_alive = lists_keep_alive || value_lists_word(v, "keep-alive");
    }
  }
  if ((!http11 && !lists_keep_alive) || lists_close ||
      value_holds_token(first_connection, "close") || preface || te_on_http10)
    out_.close = true;
  out_.keep_alive = !http11 && !te_on_http10 && value_holds_token(first_connection, "keep-alive");

  if (out_.content_length > 0)
    out_.body.reset_fixed(r_, out_.content_length);
  else if (out_.content_length < 0 && !preface)
    out_.body.reset_chunked(r_);
  return kOk;
}

}  // namespace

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

ReadResult read_request(ConnReader& reader, std::string_view previous_method, Request& out) {
  reset(out);
  reader.begin_head();
  HeadParser parser(reader, out);
  ReadResult r = parser.read_head(previous_method);
  if (r.status == ReadStatus::bad_request && reader.allowance_used_up())
    r = outcome(ReadStatus::head_too_large);
  reader.end_head();
  if (r.status != ReadStatus::ok) return r;
  reader.consume(parser.head_size());
  return parser.check_head();
}

}  // namespace http
