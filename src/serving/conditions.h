#pragma once

#include <string_view>

#include "protocol/http_date.h"

namespace http {

// absent: the header is missing, empty or unusable and is ignored.
enum class ConditionResult { absent, met, failed };

// Each check takes the first value of its header (empty = no header). `etag`
// is the representation's entity tag, empty when it has none; an empty tag
// never compares equal to anything, though the wildcard still counts.

ConditionResult check_if_match(std::string_view value, std::string_view etag);
ConditionResult check_if_unmodified_since(std::string_view value, Timestamp mod_time);
ConditionResult check_if_none_match(std::string_view value, std::string_view etag);
ConditionResult check_if_modified_since(std::string_view value, std::string_view method,
                                        Timestamp mod_time);
ConditionResult check_if_range(std::string_view value, std::string_view method,
                               std::string_view etag, Timestamp mod_time);

struct PreconditionInput {
  std::string_view method{};
  std::string_view if_match{};
  std::string_view if_unmodified_since{};
  std::string_view if_none_match{};
  std::string_view if_modified_since{};
  std::string_view if_range{};
  std::string_view range{};
  std::string_view etag{};
  Timestamp mod_time{};
};

struct PreconditionOutcome {
  enum class Kind { proceed, not_modified, precondition_failed };
  Kind kind;
  // The Range value to honour when kind is proceed; empty when there is none
  // or If-Range set it aside.
  std::string_view range;
};

// The validator checks in their fixed order: If-Match (or else
// If-Unmodified-Since), then If-None-Match (or else If-Modified-Since), then
// If-Range against the Range value.
PreconditionOutcome decide_preconditions(const PreconditionInput& in);

}  // namespace http
