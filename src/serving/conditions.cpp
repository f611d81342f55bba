/*
 * Evaluates conditional request headers against a representation's entity tag and modification
 * time. A small scanner reads entity tags and comma-separated lists, and each header check reports
 * absent, met or failed. decide_preconditions runs the checks in a fixed order, consulting a later
 * check only when an earlier one leaves the outcome open. Unreadable dates count as absent, but a
 * malformed tag list ends its scan with no match.
 */
#include "serving/conditions.h"

#include "common/text.h"

namespace http {
namespace {

bool is_etag_char(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80;
}

struct ScannedTag {
  std::string_view tag;   // with its quotes and any W/ prefix; empty when none
  std::string_view rest;  // what follows the tag
};

// Reads one entity tag from the start of s (after trimming).
ScannedTag scan_etag(std::string_view s) {
  s = common::trim(s);
  // The weak prefix is matched with exact case, so a lower-case w/ makes the text no tag at all.
  std::size_t i = s.substr(0, 2) == "W/" ? 2 : 0;
  if (i >= s.size() || s[i] != '"') return {};
  for (++i; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The tag keeps its quotes and any prefix: for "a", "b" the tag is "a" and the rest is , "b".
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!is_etag_char(c)) return {};
  }
  return {};
}

std::string_view strip_weak(std::string_view tag) {
  return tag.substr(0, 2) == "W/" ? tag.substr(2) : tag;
}

// Byte equality plus a leading quote, so a tag carrying the weak prefix never matches strongly and
// an empty etag never matches.
bool strong_match(std::string_view a, std::string_view b) {
  return !a.empty() && a == b && a.front() == '"';
}

// Only the prefixes are ignored: W/"x" matches "x", while "x" and "y" do not.
bool weak_match(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && strip_weak(a) == strip_weak(b);
}

enum class ListMatch { wildcard, tag, none };

// Walks an entity-tag list until the wildcard, a tag that `match` accepts, or
// the end; text that is no tag ends the list.
template <typename Match>
ListMatch scan_etag_list(std::string_view list, Match match) {
  while (true) {
    list = common::trim(list);
    if (list.empty()) return ListMatch::none;
    // Empty elements such as ", ," are stepped over.
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    // A star at the start of any element wins, even when the etag is empty.
    if (list.front() == '*') return ListMatch::wildcard;
    const ScannedTag scanned = scan_etag(list);
    // An element that is neither comma, star nor tag stops the scan as no match; tags before it
    // have already been tried.
    if (scanned.tag.empty()) return ListMatch::none;
    if (match(scanned.tag)) return ListMatch::tag;
    list = scanned.rest;
  }
}

bool is_get_or_head(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

}  // namespace

ConditionResult check_if_match(std::string_view value, std::string_view etag) {
  if (value.empty()) return ConditionResult::absent;
  const ListMatch m =
      scan_etag_list(value, [etag](std::string_view tag) { return strong_match(tag, etag); });
  // No match at all, including a list of nothing but junk, fails If-Match.
  return m == ListMatch::none ? ConditionResult::failed : ConditionResult::met;
}

ConditionResult check_if_unmodified_since(std::string_view value, Timestamp mod_time) {
  if (value.empty() || is_unusable_mod_time(mod_time)) return ConditionResult::absent;
  const std::optional<std::int64_t> date = parse_http_date(value);
  if (!date) return ConditionResult::absent;
  // Last-Modified shows whole seconds, so compare whole seconds.
  return mod_time.sec <= *date ? ConditionResult::met : ConditionResult::failed;
}

ConditionResult check_if_none_match(std::string_view value, std::string_view etag) {
  if (value.empty()) return ConditionResult::absent;
  const ListMatch m =
      scan_etag_list(value, [etag](std::string_view tag) { return weak_match(tag, etag); });
  // The sense is reversed here: a weak match or the wildcard fails If-None-Match.
  return m == ListMatch::none ? ConditionResult::met : ConditionResult::failed;
}

ConditionResult check_if_modified_since(std::string_view value, std::string_view method,
                                        Timestamp mod_time) {
  if (!is_get_or_head(method)) return ConditionResult::absent;
  if (value.empty() || is_unusable_mod_time(mod_time)) return ConditionResult::absent;
  const std::optional<std::int64_t> date = parse_http_date(value);
  if (!date) return ConditionResult::absent;
  // Example: a file modified at 1000.7 s with a date of 1000 gives 1000 <= 1000, so the check
  // fails and the reply is not modified.
  return mod_time.sec <= *date ? ConditionResult::failed : ConditionResult::met;
}

ConditionResult check_if_range(std::string_view value, std::string_view method,
                               std::string_view etag, Timestamp mod_time) {
  if (!is_get_or_head(method) || value.empty()) return ConditionResult::absent;
  const ScannedTag scanned = scan_etag(value);
  if (!scanned.tag.empty()) {
    return strong_match(scanned.tag, etag) ? ConditionResult::met : ConditionResult::failed;
  }
  // Unlike the other date checks, the epoch is an ordinary time here.
  if (is_zero_time(mod_time)) return ConditionResult::failed;
  const std::optional<std::int64_t> date = parse_http_date(value);
  // The date must equal the modification second exactly; a later date fails too.
  if (!date || *date != mod_time.sec) return ConditionResult::failed;
  return ConditionResult::met;
}

PreconditionOutcome decide_preconditions(const PreconditionInput& in) {
  using Kind = PreconditionOutcome::Kind;

  ConditionResult match = check_if_match(in.if_match, in.etag);
  // If-Unmodified-Since is read only when If-Match is missing or empty.
  if (match == ConditionResult::absent) {
    match = check_if_unmodified_since(in.if_unmodified_since, in.mod_time);
  }
  if (match == ConditionResult::failed) return {Kind::precondition_failed, {}};

  switch (check_if_none_match(in.if_none_match, in.etag)) {
    case ConditionResult::failed:
      // For methods other than GET and HEAD, a matching If-None-Match is a precondition failure,
      // not a not-modified reply.
      return {is_get_or_head(in.method) ? Kind::not_modified : Kind::precondition_failed, {}};
    case ConditionResult::absent:
      if (check_if_modified_since(in.if_modified_since, in.method, in.mod_time) ==
          ConditionResult::failed) {
        return {Kind::not_modified, {}};
      }
      break;
    case ConditionResult::met:
      break;
  }

  std::string_view range = in.range;
  // A failed If-Range drops the range, so the whole body is sent; an absent If-Range keeps it.
  if (!range.empty() &&
      check_if_range(in.if_range, in.method, in.etag, in.mod_time) == ConditionResult::failed) {
    range = {};
  }
  return {Kind::proceed, range};
}

}  // namespace http
