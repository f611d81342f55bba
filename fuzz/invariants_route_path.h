/*
 * Fuzz checks for path handling: one input string goes through path cleaning, rooted segment
 * cleaning, percent encoding, HTML escaping, script-name extraction and redirect writing. Each
 * output is checked for its shape and for round trips, not against fixed answers.
 * check_route_path_input runs the checks in order and stops at the first non-empty problem, which
 * names the function and the value through printable. CapturingWriter replaces a real response
 * writer so that send_redirect's status, headers and body can be inspected in memory.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "invariants.h"
#include "protocol/header_map.h"
#include "protocol/request.h"
#include "protocol/response_writer.h"
#include "script/script_name.h"
#include "serving/path.h"
#include "serving/router.h"

namespace fuzz {

// Both kinds count, since script names are checked against either separator.
inline bool is_separator(char c) {
  return c == '/' || c == '\\';
}

inline bool is_upper_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Bytes that encode_path leaves as they are.
inline bool is_kept_in_path(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// A cleaned path starts with "/", holds no empty, "." or ".." segment, and
// ends with "/" only when it is the root or `had_final_slash`.
inline std::string cleaned_form_violation(std::string_view cleaned, bool had_final_slash) {
  const std::string where = "cleaned path " + printable(cleaned);
  if (cleaned.empty() || cleaned.front() != '/') return where + " does not start with /";
  if (cleaned == "/") return {};
  // Past the root case, cleaned starts with '/' and has at least two bytes, so rest is non-empty
  // and rest.back() is valid.
  std::string_view rest = cleaned.substr(1);
  if (rest.back() == '/') {
    if (!had_final_slash) return where + " gained a final /";
    rest.remove_suffix(1);
  } else if (had_final_slash) {
    return where + " lost its final /";
  }
  while (true) {
    const std::size_t slash = rest.find('/');
    // substr with npos takes the remainder, so the last segment ends the loop. An empty segment
    // comes from "//", as in "/a//b".
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty()) return where + " holds //";
    if (segment == "." || segment == "..")
      return where + " holds the segment " + printable(segment);
    if (slash == std::string_view::npos) return {};
    rest.remove_prefix(slash + 1);
  }
}

inline std::string clean_path_violation(std::string_view path, std::string_view cleaned) {
  // The expected final slash comes from the raw input: "/a/b/" must keep it, and "/a/b" must not
  // gain one.
  const bool final_slash = !path.empty() && path.back() == '/';
  if (std::string problem = cleaned_form_violation(cleaned, final_slash); !problem.empty()) {
    return "clean_path(" + printable(path) + "): " + problem;
  }
  if (const std::string twice = http::clean_path(cleaned); twice != cleaned) {
    return "clean_path is not idempotent: " + printable(cleaned) + " becomes " + printable(twice);
  }
  // is_clean_path must be true exactly when cleaning leaves the path unchanged.
  if (http::is_clean_path(path) != (cleaned == path)) {
    return "is_clean_path(" + printable(path) + ") disagrees with clean_path";
  }
  return {};
}

// Only kept bytes and "%XX" escapes of bytes that are not kept, with
// upper-case hex digits, and decoding gives the input back.
inline std::string encoded_violation(std::string_view decoded, std::string_view encoded) {
  const std::string where = "encode_path(" + printable(decoded) + ") = " + printable(encoded);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(encoded[i]);
    if (is_kept_in_path(c)) continue;
    if (c != '%') return where + " holds a raw byte that needs an escape";
    // Two hex digits must follow the '%', so "%4" at the end fails, and lower-case digits such as
    // "%2f" fail too.
    if (i + 2 >= encoded.size() || !is_upper_hex(encoded[i + 1]) || !is_upper_hex(encoded[i + 2])) {
      return where + " holds a malformed escape";
    }
    const std::optional<std::string> byte = common::percent_decode(encoded.substr(i, 3));
    // A kept byte should stay raw, so "%41" for 'A' fails.
    if (byte && is_kept_in_path(static_cast<unsigned char>((*byte)[0]))) {
      return where + " escapes a byte that is kept";
    }
    // Skips the two hex digits; the loop's own increment passes the last one.
    i += 2;
  }
  if (common::percent_decode(encoded) != std::optional<std::string>(decoded)) {
    return where + " does not decode to its input";
  }
  return {};
}

// No markup byte survives raw, and undoing the entities gives the input back.
inline std::string html_escaped_violation(std::string_view text, std::string_view escaped) {
  const std::string where = "html_escape(" + printable(text) + ") = " + printable(escaped);
  constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
  // back rebuilds the text by undoing entities. Only these five are known, so any other sequence,
  // such as "&quot;", counts as a bare &.
  std::string back;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c == '<' || c == '>' || c == '"' || c == '\'') return where + " holds a raw markup byte";
    if (c != '&') {
      back += c;
      continue;
    }
    bool known = false;
    for (const auto& [entity, byte] : kEntities) {
      if (escaped.substr(i, entity.size()) == entity) {
        back += byte;
        // One less than the entity's length, because the loop adds one.
        i += entity.size() - 1;
        known = true;
        break;
      }
    }
    if (!known) return where + " holds a bare &";
  }
  if (back != text) return where + " does not unescape to its input";
  return {};
}

// A name never holds a separator, except for the lone backslash that a path
// of nothing but separators and a volume gives, and the script path it makes
// never leaves the folder.
inline std::string script_name_violation(std::string_view path, std::string_view name) {
  const std::string where = "script_name_from_path(" + printable(path) + ") = " + printable(name);
  if (name.empty()) return where + " is empty";
  if (name == "\\") return {};
  for (char c : name) {
    if (is_separator(c)) return where + " holds a separator";
  }
  // The script path is built with each separator. "." must give the folder itself, ".." must give
  // ".", and any other name gives the folder, the separator and the name, e.g. "x" with '\\' gives
  // "scripts\\x".
  for (const char separator : {'/', '\\'}) {
    std::string script_path;
    script::script_path_for("scripts", name, separator, script_path);
    const std::string want = name == "." ? "scripts"
                             : name == ".."
                                 ? "."
                                 : "scripts" + std::string(1, separator) + std::string(name);
    if (script_path != want) return where + ", whose script path is " + printable(script_path);
  }
  return {};
}

// For a path under the script route the name is its last non-empty piece.
inline std::string routed_script_name_violation(std::string_view rest_of_path) {
  const std::string path = "/scripts/" + std::string(rest_of_path);
  std::string_view trimmed = path;
  while (is_separator(trimmed.back())) trimmed.remove_suffix(1);
  // The piece after the last separator of either kind: rest "a\\b//" gives "b", and a rest of only
  // separators gives "scripts".
  const std::string_view want = trimmed.substr(trimmed.find_last_of("/\\") + 1);
  const std::string name = script::script_name_from_path(path);
  if (name != want) {
    return "script_name_from_path(" + printable(path) + ") = " + printable(name) + ", not " +
           printable(want);
  }
  return script_name_violation(path, name);
}

// Keeps the head and body of one reply.
class CapturingWriter : public http::ResponseWriter {
 public:
  http::HeaderMap& header_map() override { return headers; }
  void write_status(int code) override {
    // Only the first status is kept, so a later write cannot hide the status sent first.
    if (status == 0) status = code;
  }
  WriteResult write_body(std::string_view bytes) override {
    body += bytes;
    // Reports every byte as written, so the sender never sees a short write.
    return {bytes.size(), nullptr};
  }
  // File and source bodies are not captured and report 0 bytes.
  std::int64_t write_file(const common::FileRef&, std::int64_t, std::int64_t) override { return 0; }
  std::int64_t write_source(std::unique_ptr<http::BodySource>, std::int64_t) override { return 0; }

  http::HeaderMap headers;
  int status = 0;
  std::string body;
};

// The Location header is plain ASCII and the link in the body cannot end
// early or open markup, whatever the location holds.
inline std::string redirect_violation(std::string_view location) {
  http::Request req;
  req.method = "GET";
  CapturingWriter w;
  http::send_redirect(w, req, location, 301);
  const std::string where = "redirect to " + printable(location);
  if (w.status != 301) return where + " gave the status " + std::to_string(w.status);
  const std::string_view sent = w.headers.get("Location");
  // Any byte of 0x80 or above fails, so non-ASCII bytes in the location must reach the header
  // escaped.
  for (unsigned char c : sent) {
    if (c >= 0x80) return where + " sent the Location " + printable(sent);
  }
  constexpr std::string_view kOpen = "<a href=\"";
  constexpr std::string_view kClose = "\">Moved Permanently</a>.\n\n";
  const std::string_view body = w.body;
  // The size test comes first so that body.size() - kClose.size() cannot wrap around in the substr
  // that follows.
  if (body.size() < kOpen.size() + kClose.size() || body.substr(0, kOpen.size()) != kOpen ||
      body.substr(body.size() - kClose.size()) != kClose) {
    return where + " sent the body " + printable(body);
  }
  const std::string_view href =
      body.substr(kOpen.size(), body.size() - kOpen.size() - kClose.size());
  // A quote or angle bracket in the href could end the attribute or open a tag.
  if (href.find_first_of("<>\"'") != std::string_view::npos) {
    return where + " sent the href " + printable(href);
  }
  return {};
}

inline std::string check_route_path_input(std::string_view data) {
  // Each later check runs only while problem is still empty, so the first fault found is the one
  // returned.
  std::string problem = clean_path_violation(data, http::clean_path(data));
  if (problem.empty()) {
    const std::string rooted = "/" + std::string(data);
    const std::string segments = http::clean_rooted_segments(rooted);
    // The rooted form must be clean and must never end in "/", whatever the input ends with.
    problem = cleaned_form_violation(segments, false);
    if (!problem.empty()) problem = "clean_rooted_segments(" + printable(rooted) + "): " + problem;
  }
  if (problem.empty()) problem = encoded_violation(data, http::encode_path(data));
  if (problem.empty()) problem = html_escaped_violation(data, http::html_escape(data));
  if (problem.empty()) problem = script_name_violation(data, script::script_name_from_path(data));
  if (problem.empty()) problem = routed_script_name_violation(data);
  // The location is the input with "/" in front, so any byte the fuzzer gives reaches the header
  // and the body link.
  if (problem.empty()) problem = redirect_violation("/" + std::string(data));
  return problem;
}

}  // namespace fuzz
