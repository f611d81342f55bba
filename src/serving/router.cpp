#include "serving/router.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "protocol/request.h"
#include "serving/error_reply.h"
#include "serving/path.h"

namespace http {
namespace {

// kExactWithSlash: the path itself does not match, but the path with a "/"
// appended would match exactly (what the trailing-slash redirect asks).
enum class Match { kNone, kPrefix, kExact, kExactWithSlash };

// Whether an escaped segment decodes to `literal`; a malformed escape never
// matches. Segments without escapes, the usual case, are compared as they are.
bool segment_equals(std::string_view segment, std::string_view literal) {
  if (segment.find('%') == std::string_view::npos) return segment == literal;
  const std::optional<std::string> decoded = common::percent_decode(segment);
  return decoded && *decoded == literal;
}

// `path` is an escaped path; each of its segments is decoded before the
// comparison, so "%73cripts" is the segment "scripts" and "a%2Fb" stays one
// segment.
Match match_route(const RouteTable::Route& r, std::string_view path) {
  if (path.empty()) return r.literals.empty() && r.has_rest ? Match::kExactWithSlash : Match::kNone;
  if (path.front() != '/') return Match::kNone;
  std::size_t pos = 1;
  for (std::size_t i = 0; i < r.literals.size(); ++i) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (!segment_equals(path.substr(pos, end - pos), r.literals[i])) return Match::kNone;
    if (end == path.size()) {
      if (i + 1 != r.literals.size()) return Match::kNone;
      return r.has_rest ? Match::kExactWithSlash : Match::kExact;
    }
    pos = end + 1;
  }
  if (!r.has_rest) return Match::kNone;  // a "/" follows the last literal
  return pos == path.size() ? Match::kExact : Match::kPrefix;
}

void append_query(std::string& location, std::string_view raw_query) {
  if (raw_query.empty()) return;
  location += '?';
  location += raw_query;
}

// Bytes below 0x80 stay in a Location; the others are escaped.
constexpr std::array<bool, 256> make_ascii_table() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x80; ++c) t[c] = true;
  return t;
}
constexpr auto kAscii = make_ascii_table();

}  // namespace

// One pass over the table answers both questions route_request asks.
RouteTable::Lookup RouteTable::look_up(std::string_view path) const {
  Lookup out;
  std::size_t best_literals = 0;
  for (const Route& r : routes_) {
    Match m = match_route(r, path);
    if (m == Match::kExactWithSlash) out.exact_with_slash = true;
    if (m == Match::kNone || m == Match::kExactWithSlash) continue;
    if (m == Match::kExact) out.exact = true;
    // More literal segments means a narrower route; the first registered wins a tie.
    if (!out.handler || r.literals.size() > best_literals) {
      out.handler = &r.handler;
      best_literals = r.literals.size();
    }
  }
  return out;
}

bool RouteTable::register_route(std::string_view pattern, Handler handler) {
  if (frozen_ || pattern.empty() || pattern.front() != '/' || !handler) return false;
  Route r;
  std::string_view body = pattern.substr(1);
  if (body.empty() || body.back() == '/') {
    r.has_rest = true;
    if (!body.empty()) body.remove_suffix(1);
  }
  if (!body.empty() || !r.has_rest) {
    std::size_t pos = 0;
    while (true) {
      std::size_t end = body.find('/', pos);
      if (end == std::string_view::npos) end = body.size();
      std::optional<std::string> seg = common::percent_decode(body.substr(pos, end - pos));
      if (!seg) return false;
      r.literals.push_back(std::move(*seg));
      if (end == body.size()) break;
      pos = end + 1;
    }
  }
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
  return true;
}

void RouteTable::route_request(ResponseWriter& w, Request& req, LoopContext& ctx) const {
  if (req.target == "*") {
    if (req.proto_at_least(1, 1)) w.header_map().set("Connection", "close");
    w.write_status(400);
    return;
  }

  std::string escaped_storage;
  const std::string_view escaped = escaped_path(req, escaped_storage);
  // CONNECT targets are not paths in the usual sense, so they are never
  // cleaned. No route names a host, so the Host value is not consulted.
  const bool is_connect = req.method == "CONNECT";
  std::string cleaned;
  std::string_view path = escaped;
  if (!is_connect && !is_clean_path(escaped)) path = cleaned = clean_path(escaped);

  Lookup found = look_up(path);
  if (!found.exact && (path.empty() || path.back() != '/') && found.exact_with_slash) {
    std::string location = encode_path(clean_path(req.path) + "/");
    append_query(location, req.raw_query);
    send_redirect(w, req, location, 301);
    return;
  }
  if (!is_connect && path != escaped) {
    // The cleaned path is already escaped; it goes out as it is.
    std::string location(path);
    append_query(location, req.raw_query);
    send_redirect(w, req, location, 301);
    return;
  }
  if (found.handler) {
    (*found.handler)(w, req, ctx);
  } else {
    send_not_found(w, req);
  }
}

void send_redirect(ResponseWriter& w, const Request& req, std::string_view location, int status) {
  std::size_t q = location.find('?');
  std::string_view path_part = location.substr(0, q);
  std::string_view query_part = q == std::string_view::npos ? "" : location.substr(q);

  std::string target;
  if (!path_part.empty() && path_part.front() == '/') {
    target = clean_rooted_segments(path_part);
    if (path_part.back() == '/' && target.back() != '/') target += '/';
  } else {
    target = path_part;  // not produced by the table; passed on as given
  }
  target += query_part;

  HeaderMap& h = w.header_map();
  h.set("Location", common::percent_encode(target, kAscii, common::HexCase::lower));
  const bool is_get = req.method == "GET";
  if (is_get || req.method == "HEAD") h.set("Content-Type", "text/html; charset=utf-8");
  w.write_status(status);
  if (!is_get) return;

  std::string body;
  body.reserve(target.size() + 48);
  body += "<a href=\"";
  body += html_escape(target);
  body += "\">Moved Permanently</a>.\n\n";
  (void)w.write_body(body);
}

}  // namespace http
