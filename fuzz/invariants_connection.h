#pragma once

// A client's view of HTTP/1.x framing, written apart from the server's own
// parser and reply writer so that one mistake cannot hide in both: which
// requests a stream of sent bytes plainly holds, and whether the bytes that
// came back are well-framed replies to them, in order, one each.
//
// The model is strict on purpose. It takes a request only when nothing about
// its framing is in doubt (CR LF line ends, one length or plain chunking, no
// folded lines); at the first request it cannot frame for certain it stops
// matching and checks only what holds for any reply. So every check is one
// that the server must pass, whatever it makes of the doubtful bytes.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/invariants.h"

namespace fuzz {

// One request of the sent bytes whose framing is beyond doubt.
struct SentRequest {
  std::string method;
  std::string target;
  bool http11 = false;
  // An Expect value mentions 100-continue, the version is 1.1 and a body
  // follows: the only requests that may get a 100 Continue.
  bool may_continue = false;
  bool asks_close = false;   // HTTP/1.1 with the one Connection value "close"
  bool conditional = false;  // Range or If-* fields: the reply may be partial or empty
};

struct SentRequests {
  std::vector<SentRequest> plain;
  bool rest = false;  // bytes follow that the model cannot frame for certain
};

namespace model {

inline char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

inline std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

inline bool is_tchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

inline bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

inline std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated list holds `word` (lower case), ignoring case.
inline bool lists(std::string_view value, std::string_view word) {
  while (true) {
    const std::size_t comma = value.find(',');
    if (lowered(trimmed(value.substr(0, comma))) == word) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// "0" or a decimal without leading zeros, small enough for any reader.
inline bool small_decimal(std::string_view s, std::size_t& out) {
  if (s.empty() || s.size() > 9 || (s.size() > 1 && s[0] == '0')) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::size_t>(c - '0');
  }
  return true;
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A chunked body without extensions or trailers, from `pos`; false when it
// is not complete or not that plain.
inline bool plain_chunked_body(std::string_view in, std::size_t& pos) {
  for (;;) {
    const std::size_t eol = in.find("\r\n", pos);
    if (eol == std::string_view::npos || eol == pos || eol - pos > 7) return false;
    std::size_t size = 0;
    for (std::size_t i = pos; i < eol; ++i) {
      const int v = hex_value(in[i]);
      if (v < 0) return false;
      size = size * 16 + static_cast<std::size_t>(v);
    }
    pos = eol + 2;
    if (size == 0) {
      if (in.substr(pos, 2) != "\r\n") return false;
      pos += 2;
      return true;
    }
    if (in.size() - pos < size + 2 || in.substr(pos + size, 2) != "\r\n") return false;
    pos += size + 2;
  }
}

// The request at `pos`, moving `pos` past it; false when its framing is in
// any doubt (or it is not all there).
inline bool plain_request(std::string_view in, std::size_t& pos, SentRequest& r) {
  const std::size_t head_end = in.find("\r\n\r\n", pos);
  if (head_end == std::string_view::npos) return false;
  std::string_view head = in.substr(pos, head_end + 2 - pos);
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const std::size_t eol = head.find("\r\n");
    lines.push_back(head.substr(0, eol));
    head.remove_prefix(eol + 2);
  }
  for (std::string_view line : lines)
    if (line.find_first_of("\r\n") != std::string_view::npos) return false;

  const std::string_view line = lines[0];
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0 || sp1 > 16) return false;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  r.method = line.substr(0, sp1);
  for (char c : r.method)
    if (c < 'A' || c > 'Z') return false;
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (char c : r.target)
    if (c <= 0x20 || c >= 0x7F) return false;
  const std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return false;
  r.http11 = version == "HTTP/1.1";

  int lengths = 0, codings = 0, connections = 0;
  std::string_view length, coding, connection;
  bool expects_continue = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos || !is_token(lines[i].substr(0, colon))) return false;
    const std::string name = lowered(lines[i].substr(0, colon));
    const std::string_view value = trimmed(lines[i].substr(colon + 1));
    for (char c : value)
      if ((c < 0x20 && c != '\t') || c >= 0x7F) return false;
    if (name == "content-length") {
      ++lengths;
      length = value;
    } else if (name == "transfer-encoding") {
      ++codings;
      coding = value;
    } else if (name == "connection") {
      ++connections;
      connection = value;
    } else if (name == "expect") {
      expects_continue =
          expects_continue || lowered(value).find("100-continue") != std::string::npos;
    } else if (name == "range" || name.starts_with("if-")) {
      r.conditional = true;
    }
  }

  std::size_t at = head_end + 4;
  bool body = false;
  if (codings > 0) {
    if (codings != 1 || lengths != 0 || !r.http11 || lowered(coding) != "chunked") return false;
    if (!plain_chunked_body(in, at)) return false;
    body = true;
  } else if (lengths > 0) {
    std::size_t n = 0;
    if (lengths != 1 || !small_decimal(length, n) || in.size() - at < n) return false;
    at += n;
    body = n > 0;
  }
  r.may_continue = expects_continue && r.http11 && body;
  r.asks_close = r.http11 && connections == 1 && lowered(connection) == "close";
  pos = at;
  return true;
}

}  // namespace model

inline SentRequests sent_requests(std::string_view sent) {
  SentRequests out;
  std::size_t pos = 0;
  while (pos < sent.size()) {
    SentRequest r;
    if (!model::plain_request(sent, pos, r)) {
      out.rest = true;
      break;
    }
    out.plain.push_back(std::move(r));
  }
  return out;
}

// One reply as a client frames it.
struct ReceivedReply {
  int status = 0;
  bool http11 = false;
  bool raw = false;      // no Date: one of the fixed rejection replies
  bool closing = false;  // the connection ends after it: nothing may follow
  std::string body;      // of a cut reply, what came of it
  std::string content_range;
  std::string content_type;
  std::size_t end = 0;  // one past its last byte
};

// `cut`: the connection ended inside the reply's body (`problem` says how);
// only a host fault may leave a reply so.
enum class ReplyRead { ok, incomplete, cut, broken };

// What the reply answers, as far as the model knows: a HEAD has no body; past
// the plain requests the method is unknown, and a reply's body can only be
// framed when it closes the connection.
enum class Asked { head, other, unknown };

namespace model {

// The text of the fixed rejection replies is their status line after the
// version, but for the 501's.
inline std::string raw_body(int status, std::string_view status_text) {
  if (status == 501) return "Unsupported transfer encoding";
  return std::string(status_text);
}

inline ReplyRead broken(std::string& problem, std::string text) {
  problem = std::move(text);
  return ReplyRead::broken;
}

}  // namespace model

// Reads the reply at `pos` of `in`; `ended`: the server closed after the last
// byte of `in`. For an unknown method a reply that neither is interim nor
// closes is read up to its head only.
inline ReplyRead read_reply(std::string_view in, std::size_t pos, Asked asked, bool ended,
                            ReceivedReply& r, std::string& problem) {
  using model::broken;
  const std::string_view rest = in.substr(pos);
  // A status line that is already wrong need not wait for the rest.
  const std::string_view version = rest.substr(0, 9);
  if (version != std::string_view("HTTP/1.1 ").substr(0, version.size()) &&
      version != std::string_view("HTTP/1.0 ").substr(0, version.size()))
    return broken(problem,
                  "a reply does not start with HTTP/1.x: " + printable(rest.substr(0, 40)));
  const std::size_t head_len = rest.find("\r\n\r\n");
  if (head_len == std::string_view::npos) {
    if (rest.size() > 65536) return broken(problem, "a reply head without end");
    return ReplyRead::incomplete;
  }
  const std::string_view head = rest.substr(0, head_len + 2);
  const std::size_t status_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, status_end);
  r.http11 = status_line.starts_with("HTTP/1.1 ");
  if (status_line.size() < 13 || status_line[12] != ' ' || status_line[9] < '1' ||
      status_line[9] > '9' || status_line[10] < '0' || status_line[10] > '9' ||
      status_line[11] < '0' || status_line[11] > '9')
    return broken(problem, "malformed status line " + printable(status_line));
  r.status = (status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0');
  for (char c : status_line)
    if (c < 0x20 || c == 0x7F) return broken(problem, "control byte in " + printable(status_line));

  std::map<std::string, std::vector<std::string>> fields;
  for (std::string_view lines = head.substr(status_end + 2); !lines.empty();) {
    const std::size_t eol = lines.find("\r\n");
    const std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol + 2);
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos || !model::is_token(line.substr(0, colon)))
      return broken(problem, "malformed header line " + printable(line));
    for (char c : line)
      if (c == '\r' || c == '\n' || c == '\0')
        return broken(problem, "stray control byte in header line " + printable(line));
    fields[model::lowered(line.substr(0, colon))].emplace_back(line.substr(colon + 2));
  }
  const auto one = [&](const char* name) -> const std::string* {
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second.front();
  };
  for (const char* name : {"content-length", "transfer-encoding", "date", "connection"}) {
    if (fields.count(name) && fields[name].size() > 1)
      return broken(problem, std::string("more than one ") + name + " in " + printable(head));
  }
  const std::string* length = one("content-length");
  const std::string* coding = one("transfer-encoding");
  const std::string* connection = one("connection");
  if (const std::string* range = one("content-range")) r.content_range = *range;
  if (const std::string* type = one("content-type")) r.content_type = *type;
  const std::size_t body_at = pos + head_len + 4;

  if (r.status < 200) {
    if (head != "HTTP/1.1 100 Continue\r\n")
      return broken(problem, "an interim reply other than 100 Continue: " + printable(head));
    r.end = body_at;
    return ReplyRead::ok;
  }

  r.raw = one("date") == nullptr;
  if (r.raw) {
    // The fixed rejection replies: no date, no length, ended by the close.
    const std::string_view text = status_line.substr(9);
    if (status_line != "HTTP/1.1 " + std::string(text) ||
        (r.status != 400 && r.status != 431 && r.status != 501 && r.status != 505) ||
        head.substr(status_end) !=
            "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n")
      return broken(problem, "a reply without Date that is no rejection reply: " + printable(head));
    const std::string expected = model::raw_body(r.status, text);
    const std::string_view body = in.substr(body_at);
    if (body.size() > expected.size() || expected.compare(0, body.size(), body) != 0)
      return broken(problem, "after the rejection reply " + printable(status_line) + " came " +
                                 printable(body.substr(0, 80)) + ", not " + printable(expected));
    if (!ended) return ReplyRead::incomplete;
    if (body.size() != expected.size()) {
      problem = "rejection reply cut short: " + printable(body);
      return ReplyRead::cut;
    }
    r.body = body;
    r.closing = true;
    r.end = in.size();
    return ReplyRead::ok;
  }

  if (one("date")->size() != 29 || !one("date")->ends_with(" GMT"))
    return broken(problem, "malformed Date " + printable(*one("date")));
  if (length && coding) return broken(problem, "both Content-Length and Transfer-Encoding");
  if (coding && (*coding != "chunked" || !r.http11))
    return broken(problem,
                  "Transfer-Encoding " + printable(*coding) + " on " + printable(status_line));
  std::size_t declared = 0;
  if (length && !model::small_decimal(*length, declared))
    return broken(problem, "Content-Length " + printable(*length));
  const bool no_body_status = r.status == 204 || r.status == 304;
  if (no_body_status && (length || coding))
    return broken(problem, "framing fields on a " + std::to_string(r.status));
  if (asked == Asked::head && coding)
    return broken(problem, "Transfer-Encoding on a reply to HEAD");
  const bool keeps = connection && model::lists(*connection, "keep-alive");
  r.closing = (connection && model::lists(*connection, "close")) || (!r.http11 && !keeps);
  if (!r.http11 && !length && keeps && asked == Asked::other && !no_body_status)
    return broken(problem, "an HTTP/1.0 reply ended by the close says keep-alive");

  if (asked != Asked::other || no_body_status) {
    r.end = body_at;
    return ReplyRead::ok;
  }
  if (length) {
    if (in.size() - body_at < declared) {
      if (!ended) return ReplyRead::incomplete;
      problem = "body shorter than its Content-Length " + *length;
      r.body = in.substr(body_at);
      return ReplyRead::cut;
    }
    r.body = in.substr(body_at, declared);
    r.end = body_at + declared;
    return ReplyRead::ok;
  }
  if (coding) {
    // Lower-case hexadecimal without leading zeros, no extensions, no trailers.
    std::size_t at = body_at;
    for (;;) {
      const std::size_t eol = in.find("\r\n", at);
      const std::string_view size_text =
          in.substr(at, eol == std::string_view::npos ? 9 : eol - at);
      std::size_t size = 0;
      bool good = !size_text.empty() && size_text.size() <= 8 &&
                  (size_text.size() == 1 || size_text[0] != '0');
      for (char c : size_text) {
        const int v = model::hex_value(c);
        good = good && v >= 0 && !(c >= 'A' && c <= 'F');
        size = size * 16 + static_cast<std::size_t>(v < 0 ? 0 : v);
      }
      if (!good && (eol != std::string_view::npos || size_text.size() > 8))
        return broken(problem, "malformed chunk size line " + printable(size_text));
      if (eol == std::string_view::npos || in.size() - (eol + 2) < size + 2) {
        if (!ended) return ReplyRead::incomplete;
        problem = "chunked body cut short";
        return ReplyRead::cut;
      }
      at = eol + 2;
      if (in.substr(at + size, 2) != "\r\n")
        return broken(problem, "chunk of " + std::to_string(size) + " bytes not ended by CR LF");
      r.body.append(in.substr(at, size));
      at += size + 2;
      if (size == 0) break;
    }
    r.end = at;
    return ReplyRead::ok;
  }
  if (r.http11)
    return broken(problem, "an HTTP/1.1 reply with a body but neither length nor chunking: " +
                               printable(head));
  // HTTP/1.0 without a length: the body ends where the connection does.
  if (!ended) return ReplyRead::incomplete;
  r.body = in.substr(body_at);
  r.closing = true;
  r.end = in.size();
  return ReplyRead::ok;
}

// What host faults given to the server may have done to its replies.
struct FaultsSeen {
  // A fault that may end the connection or change a reply: a failure other
  // than an interruption, a file found shorter than examined, a size
  // reported wrong, a failed allocation. Replies may then be error replies,
  // and the last may be cut short where the connection ends; without one,
  // every reply must be what it would have been without faults.
  bool disruptive = false;
  // A status query reported a file smaller than it is (it grew since): a
  // reply may send the file only as far as that size.
  bool reported_smaller = false;
};

// What one connection exchanged, as the client saw it.
struct Exchange {
  std::string sent;      // every byte the server could read, in order
  std::string received;  // every byte the client read
  bool ended = false;    // the client read the server's close
  // The client sent all it meant to, half-closed, read until the close and
  // never stopped reading: every request must then have had its reply.
  bool complete = false;
  // The client sent all it meant to, stayed open and never stopped reading
  // until the server went quiet: the server must then have answered every
  // request, and have closed exactly when its last reply said so.
  bool stayed_open = false;
  FaultsSeen faults{};
};

namespace model {

// "bytes A-B/SIZE" of a Content-Range.
inline bool content_range(std::string_view v, std::size_t& first, std::size_t& last,
                          std::size_t& size) {
  if (!v.starts_with("bytes ")) return false;
  v.remove_prefix(6);
  const std::size_t dash = v.find('-');
  const std::size_t slash = v.find('/');
  return dash != std::string_view::npos && slash != std::string_view::npos && dash < slash &&
         small_decimal(v.substr(0, dash), first) &&
         small_decimal(v.substr(dash + 1, slash - dash - 1), last) &&
         small_decimal(v.substr(slash + 1), size) && first <= last;
}

// Whether `body` holds the bytes a Content-Range names of `file`; `cut`:
// only the first of them need have come. The size it states may differ from
// the file's when a status query reported another.
inline std::string range_bytes_differ(std::string_view range, std::string_view body,
                                      const std::string& file, bool cut, bool any_size) {
  std::size_t first = 0, last = 0, size = 0;
  if (!content_range(range, first, last, size))
    return "malformed Content-Range " + printable(range);
  if (!any_size && size != file.size())
    return "Content-Range " + printable(range) + " for a file of " + std::to_string(file.size());
  const std::size_t length = last - first + 1;
  if (cut ? body.size() > length : body.size() != length)
    return "a part of " + std::to_string(body.size()) + " bytes for " + printable(range);
  if (first > file.size() || file.compare(first, body.size(), body) != 0)
    return "the bytes of " + printable(range) + " are not the file's";
  return "";
}

// The parts of a multipart/byteranges body, each against the file.
inline std::string parts_differ(std::string_view type, std::string_view body,
                                const std::string& file, bool cut, bool any_size) {
  const std::size_t at = type.find("boundary=");
  if (at == std::string_view::npos) return "multipart reply without boundary";
  const std::string delimiter = "--" + std::string(type.substr(at + 9));
  if (!body.starts_with(delimiter.substr(0, body.size()))) return "multipart body starts wrong";
  std::size_t pos = 0;
  for (bool first = true;; first = false) {
    const std::string open = first ? delimiter + "\r\n" : "\r\n" + delimiter;
    if (body.size() - pos < open.size()) {
      if (cut && open.compare(0, body.size() - pos, body.substr(pos)) == 0) return "";
      return "multipart body ends without its closing delimiter";
    }
    if (body.compare(pos, open.size(), open) != 0) return "multipart delimiter expected";
    pos += open.size();
    if (!first) {
      const std::string_view after = body.substr(pos, 2);
      if (after == "--") {
        if (body.substr(pos) != "--\r\n" &&
            !(cut && std::string_view("--\r\n").starts_with(body.substr(pos))))
          return "bytes after the closing delimiter";
        return "";
      }
      if (after.size() < 2) return cut ? "" : "multipart body cut short";
      if (after != "\r\n") return "multipart delimiter not followed by a line end";
      pos += 2;
    }
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return cut ? "" : "part head without end";
    const std::string_view head = body.substr(pos, head_end + 2 - pos);
    const std::size_t cr = head.find("Content-Range: ");
    if (cr == std::string_view::npos) return "part without Content-Range";
    const std::string_view range = head.substr(cr + 15, head.find("\r\n", cr) - cr - 15);
    std::size_t a = 0, b = 0, size = 0;
    if (!content_range(range, a, b, size)) return "malformed part range " + printable(range);
    pos = head_end + 4;
    const std::size_t length = b - a + 1;
    const bool short_part = body.size() - pos < length;
    const std::string differ = range_bytes_differ(
        range, body.substr(pos, std::min(length, body.size() - pos)), file, short_part, any_size);
    if (!differ.empty()) return differ;
    if (short_part) return cut ? "" : "multipart part cut short";
    pos += length;
  }
}

// Whether the body of a reply to GET for a served file is wrong: a 200 is
// the file, a 206 the bytes its ranges name. `cut`: the body ended early.
inline std::string file_body_differs(const ReceivedReply& r, const std::string& file, bool cut,
                                     const FaultsSeen& faults) {
  const bool any_size = faults.reported_smaller || faults.disruptive;
  if (r.status == 200) {
    const bool prefix = cut || faults.reported_smaller;
    if (prefix ? r.body.size() > file.size() || file.compare(0, r.body.size(), r.body) != 0
               : r.body != file)
      return "the body (" + std::to_string(r.body.size()) + " bytes) is not the file (" +
             std::to_string(file.size()) + " bytes): replies out of order?";
    return "";
  }
  if (r.status != 206) return "";
  if (r.content_type.starts_with("multipart/byteranges"))
    return parts_differ(r.content_type, r.body, file, cut, any_size);
  return range_bytes_differ(r.content_range, r.body, file, cut, any_size);
}

}  // namespace model

// Checks the replies against the requests; `files` maps the targets of the
// served files to their contents. An empty result when all holds.
inline std::string check_exchange(const Exchange& ex,
                                  const std::map<std::string, std::string>& files) {
  const SentRequests sent = sent_requests(ex.sent);
  const std::string_view in = ex.received;
  const bool faulted = ex.faults.disruptive;
  std::size_t pos = 0, answered = 0;
  bool continued = false, closed = false;
  const auto fail = [&](const std::string& what) {
    return what + " (reply " + std::to_string(answered + 1) + " of " +
           std::to_string(sent.plain.size()) + (sent.rest ? "+" : "") + " plain requests)";
  };
  while (pos < in.size()) {
    if (closed) return fail("bytes after a reply that closes: " + printable(in.substr(pos, 60)));
    ReceivedReply r;
    std::string problem;
    if (answered == sent.plain.size()) {
      if (!sent.rest)
        return fail("a reply with no request for it: " + printable(in.substr(pos, 60)));
      // Past the plain requests the method is unknown: a reply there can be
      // framed only when it has no body or closes the connection.
      const ReplyRead read = read_reply(in, pos, Asked::unknown, ex.ended, r, problem);
      if (read == ReplyRead::broken || (read == ReplyRead::cut && !faulted)) return fail(problem);
      if (read != ReplyRead::ok || !(r.status < 200 || r.raw)) return "";
      pos = r.end;
      closed = r.raw;
      continue;
    }
    const SentRequest& q = sent.plain[answered];
    const ReplyRead read =
        read_reply(in, pos, q.method == "HEAD" ? Asked::head : Asked::other, ex.ended, r, problem);
    if (read == ReplyRead::broken || (read == ReplyRead::cut && !faulted)) return fail(problem);
    if (read == ReplyRead::incomplete) {
      // A reply cut inside its head: a fault may end the connection there.
      if (ex.complete && !(faulted && ex.ended))
        return fail("reply cut short: " + printable(in.substr(pos, 80)));
      return "";
    }
    const bool cut = read == ReplyRead::cut;
    const auto file = files.find(q.target);
    if (!r.raw && q.method == "GET" && file != files.end()) {
      const std::string differ = model::file_body_differs(r, file->second, cut, ex.faults);
      if (!differ.empty()) return fail("GET " + q.target + ": " + differ);
    }
    // What a fault cut short ends the exchange; what came of it was right.
    if (cut) return "";
    pos = r.end;
    if (r.status < 200) {
      if (!q.may_continue) return fail("100 Continue for a request that did not ask for it");
      if (continued) return fail("a second 100 Continue for one request");
      continued = true;
      continue;
    }
    if (!r.raw) {
      if (r.http11 != q.http11)
        return fail(std::string("an HTTP/1.") + (r.http11 ? "1" : "0") + " reply to an HTTP/1." +
                    (q.http11 ? "1" : "0") + " request");
      if (q.asks_close && !r.closing)
        return fail("the request asked to close, the reply keeps the connection");
    }
    closed = r.closing;
    continued = false;
    ++answered;
  }
  // A fault may end the connection before every request has its reply.
  const bool ended_by_fault = faulted && ex.ended;
  if (ex.complete && !closed && answered < sent.plain.size() && !ended_by_fault)
    return fail("the server closed with plain requests unanswered");
  if (ex.stayed_open && !sent.rest) {
    if (!closed && answered < sent.plain.size() && !ended_by_fault)
      return fail("the server went quiet with plain requests unanswered");
    if (closed && !ex.ended) return fail("the server kept the connection after a closing reply");
    if (!closed && ex.ended && !ended_by_fault)
      return fail("the server closed after a reply that keeps the connection");
  }
  return "";
}

// The replies with what changes from one run to the next made fixed: the
// Date values and the boundaries of multipart replies. Two runs of one
// input whose faults all left the wire alone must give the same.
inline std::string without_run_details(std::string_view received) {
  std::string out(received);
  for (std::size_t at = out.find("\r\nDate: "); at != std::string::npos;
       at = out.find("\r\nDate: ", at + 1)) {
    if (out.size() - at >= 8 + 29) out.replace(at + 8, 29, 29, 'D');
  }
  for (std::size_t at = out.find("boundary="); at != std::string::npos;
       at = out.find("boundary=", at + 1)) {
    const std::size_t end = out.find("\r\n", at);
    if (end == std::string::npos) break;
    const std::string boundary = out.substr(at + 9, end - at - 9);
    if (boundary.empty()) continue;
    for (std::size_t b = out.find(boundary); b != std::string::npos;
         b = out.find(boundary, b + boundary.size()))
      out.replace(b, boundary.size(), boundary.size(), 'B');
  }
  return out;
}

}  // namespace fuzz
