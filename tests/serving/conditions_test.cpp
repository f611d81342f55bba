/*
 * Tests the conditional-request checks one header at a time, then decide_preconditions, which
 * combines them. Each check returns absent for an empty header and, for some checks, for
 * unparsable values or methods it does not apply to; it returns met when the condition holds and
 * failed otherwise. decide_preconditions turns those results into proceed, precondition_failed or
 * not_modified, along with the Range value it keeps. Dates compare with whole seconds of the
 * modification time. Tags compare strongly for If-Match and If-Range and weakly for If-None-Match.
 */
#include "serving/conditions.h"

#include <gtest/gtest.h>

namespace http {
namespace {

using R = ConditionResult;
using Kind = PreconditionOutcome::Kind;

// A modification time with a fraction, and its Last-Modified text.
constexpr Timestamp kMod{784111777, 900000000};
// kL is kMod's second. kBefore and kAfter lie one second either side, which shows that kMod's
// fraction is ignored.
constexpr const char* kL = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kAfter = "Sun, 06 Nov 1994 08:49:38 GMT";
// Paired with epoch modification times, which the date checks treat as unusable.
constexpr const char* kEpoch = "Thu, 01 Jan 1970 00:00:00 GMT";

// Readable names for failure messages; the last return covers a value outside the enum.
const char* name(R r) {
  switch (r) {
    case R::absent:
      return "absent";
    case R::met:
      return "met";
    case R::failed:
      return "failed";
  }
  return "?";
}

// A tag-list header value, the resource's current tag ("" for none), and the expected result.
struct TagCase {
  const char* value;
  const char* etag;
  R want;
};

TEST(CheckIfMatch, EntityTagLists) {
  // Without a current tag, only a * can match. A * counts even with junk after it, but junk ends
  // the list, so a * after junk is never reached.
  const TagCase cases[] = {
      {"", "\"x\"", R::absent},
      {"*", "", R::met},
      {"*junk", "", R::met},
      {"\"a\", *", "", R::met},
      {"\"x\"", "", R::failed},
      {"\"\"", "", R::failed},
      {"junk", "", R::failed},
      {"\"x\"", "\"x\"", R::met},
      {"\"a\", \"x\"", "\"x\"", R::met},
      {" ,, \"a\" ,\t\"x\" ", "\"x\"", R::met},
      {"\"a\"\"x\"", "\"x\"", R::met},
      {"\"y\"", "\"x\"", R::failed},
      {"W/\"x\"", "\"x\"", R::failed},    // weak tags never compare strongly
      {"W/\"x\"", "W/\"x\"", R::failed},  // not even to themselves
      {"\"x\"", "W/\"x\"", R::failed},
      {"\"a\" junk, \"x\"", "\"x\"", R::failed},  // the list ends at the junk
      {"\"a\" junk, *", "", R::failed},
      {"\"x y\"", "\"x y\"", R::failed},  // space is not a tag byte
      {"\"x", "\"x", R::failed},
      {"\"\xc3\xa9\"", "\"\xc3\xa9\"", R::met},
  };
  for (const TagCase& c : cases) {
    EXPECT_EQ(check_if_match(c.value, c.etag), c.want)
        << "value [" << c.value << "] etag [" << c.etag << "] got "
        << name(check_if_match(c.value, c.etag));
  }
}

TEST(CheckIfNoneMatch, EntityTagLists) {
  // The sense is inverted here: a matching tag or * fails, since the resource is unchanged.
  // Anything else is met, including junk and a missing current tag. The comparison ignores W/ on
  // either side but not the case of letters.
  const TagCase cases[] = {
      {"", "\"x\"", R::absent},        {"*", "", R::failed},
      {"\"a\", *", "", R::failed},     {"\"x\"", "", R::met},
      {"W/\"x\"", "", R::met},         {"junk", "", R::met},
      {"junk, *", "", R::met},         {"\"x\"", "\"x\"", R::failed},
      {"W/\"x\"", "\"x\"", R::failed},  // weak comparison ignores W/
      {"\"x\"", "W/\"x\"", R::failed}, {" \"a\" , W/\"x\"", "\"x\"", R::failed},
      {"\"y\"", "\"x\"", R::met},      {"\"X\"", "\"x\"", R::met},
  };
  for (const TagCase& c : cases) {
    EXPECT_EQ(check_if_none_match(c.value, c.etag), c.want)
        << "value [" << c.value << "] etag [" << c.etag << "] got "
        << name(check_if_none_match(c.value, c.etag));
  }
}

struct DateCase {
  const char* value;
  Timestamp mod;
  R want;
};

TEST(CheckDates, WholeSecondsAndUnusableTimes) {
  // epoch and zero are modification times the checks cannot use, so date headers count as absent
  // for them. One nanosecond past the epoch is usable again.
  const Timestamp epoch{0, 0};
  const Timestamp zero{kZeroTimeSec, 0};
  const Timestamp just_after_epoch{0, 1};
  // If-Modified-Since, GET.
  const DateCase ims[] = {
      {"", kMod, R::absent},
      {"not a date", kMod, R::absent},
      {kL, kMod, R::failed},  // the fraction does not make it later
      {kAfter, kMod, R::failed},
      {kBefore, kMod, R::met},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kMod, R::failed},
      {"Sun Nov  6 08:49:36 1994", kMod, R::met},
      {kEpoch, epoch, R::absent},
      {kEpoch, zero, R::absent},
      {kEpoch, just_after_epoch, R::failed},
  };
  for (const DateCase& c : ims) {
    EXPECT_EQ(check_if_modified_since(c.value, "GET", c.mod), c.want) << c.value;
  }
  // If-Modified-Since applies only to GET and HEAD, matched case-sensitively. POST and lowercase
  // get therefore give absent, even with a date that would fail.
  EXPECT_EQ(check_if_modified_since(kL, "HEAD", kMod), R::failed);
  EXPECT_EQ(check_if_modified_since(kL, "POST", kMod), R::absent);
  EXPECT_EQ(check_if_modified_since(kL, "get", kMod), R::absent);

  // Met when the resource's second is at or before the date. This check takes no method.
  const DateCase ius[] = {
      {"", kMod, R::absent},
      {"not a date", kMod, R::absent},
      {kL, kMod, R::met},
      {kAfter, kMod, R::met},
      {kBefore, kMod, R::failed},
      {"Wed, 31 Dec 1969 23:59:59 GMT", epoch, R::absent},
      {"Wed, 31 Dec 1969 23:59:59 GMT", zero, R::absent},
      {"Wed, 31 Dec 1969 23:59:59 GMT", just_after_epoch, R::failed},
  };
  for (const DateCase& c : ius) {
    EXPECT_EQ(check_if_unmodified_since(c.value, c.mod), c.want) << c.value;
  }
}

struct IfRangeCase {
  const char* value;
  const char* etag;
  Timestamp mod;
  R want;
};

// Met only on an exact match: a date equal to kMod's second in any of the three formats, or a
// strong tag equal to the current one. An unparsable value fails instead of being absent, and text
// after a leading quoted tag is ignored.
TEST(CheckIfRange, TagsAndDates) {
  const Timestamp epoch{0, 0};
  const Timestamp zero{kZeroTimeSec, 0};
  const IfRangeCase cases[] = {
      {"", "", kMod, R::absent},
      {kL, "", kMod, R::met},
      {"Sunday, 06-Nov-94 08:49:37 UTC", "", kMod, R::met},
      {"Sun Nov  6 08:49:37 1994", "", kMod, R::met},
      {kBefore, "", kMod, R::failed},
      {kAfter, "", kMod, R::failed},
      {"not a date", "", kMod, R::failed},
      {"\"x\"", "", kMod, R::failed},
      {"\"x\"", "\"x\"", kMod, R::met},
      {" \"x\" and then anything", "\"x\"", kMod, R::met},
      {"W/\"x\"", "W/\"x\"", kMod, R::failed},
      {"\"y\"", "\"x\"", kMod, R::failed},
      // The epoch is an ordinary time here; only the zero time fails.
      {kEpoch, "", epoch, R::met},
      {"Thursday, 01-Jan-70 00:00:00 GMT", "", epoch, R::met},
      {"Thu Jan  1 00:00:00 1970", "", epoch, R::met},
      {"Mon, 01 Jan 0001 00:00:00 GMT", "", zero, R::failed},
  };
  for (const IfRangeCase& c : cases) {
    EXPECT_EQ(check_if_range(c.value, "GET", c.etag, c.mod), c.want)
        << "value [" << c.value << "] etag [" << c.etag << "]";
  }
  // HEAD is judged like GET. For POST, If-Range is absent even when its value is unusable.
  EXPECT_EQ(check_if_range(kL, "HEAD", "", kMod), R::met);
  EXPECT_EQ(check_if_range("not a date", "POST", "", kMod), R::absent);
}

// range is the Range value decide_preconditions keeps, empty when it keeps none.
struct DecideCase {
  const char* what;
  PreconditionInput in;
  Kind want;
  const char* range;  // expected when proceeding
};

// Fills in GET and kMod when a case leaves them unset. Because a {0, 0} time is replaced, the
// epoch cases below build their input directly.
PreconditionInput get(PreconditionInput in) {
  if (in.method.empty()) in.method = "GET";
  if (in.mod_time.sec == 0 && in.mod_time.nsec == 0) in.mod_time = kMod;
  return in;
}

TEST(DecidePreconditions, OrderOfChecks) {
  const char* tag = "\"abc\"";
  // The order the cases trace: If-Match, then If-Unmodified-Since only when If-Match is absent,
  // then If-None-Match, then If-Modified-Since only when If-None-Match is absent, then If-Range
  // against Range. For example, If-Match "abc" with no current tag fails at once, so If-None-Match
  // * never reaches not_modified.
  const DecideCase cases[] = {
      {"none", get({}), Kind::proceed, ""},
      {"If-Match *", get({.if_match = "*"}), Kind::proceed, ""},
      {"If-Match tag", get({.if_match = tag}), Kind::precondition_failed, ""},
      {"If-Match no tag", get({.if_match = "abc"}), Kind::precondition_failed, ""},
      {"If-Match tag, *", get({.if_match = "\"abc\", *"}), Kind::proceed, ""},
      {"If-Match * hides If-Unmodified-Since",
       get({.if_match = "*", .if_unmodified_since = kBefore}), Kind::proceed, ""},
      {"If-Unmodified-Since L", get({.if_unmodified_since = kL}), Kind::proceed, ""},
      {"If-Unmodified-Since before L", get({.if_unmodified_since = kBefore}),
       Kind::precondition_failed, ""},
      {"If-Unmodified-Since no date", get({.if_unmodified_since = "soon"}), Kind::proceed, ""},
      {"If-None-Match *", get({.if_none_match = "*"}), Kind::not_modified, ""},
      {"If-None-Match tag hides If-Modified-Since",
       get({.if_none_match = tag, .if_modified_since = kL}), Kind::proceed, ""},
      {"If-None-Match no tag", get({.if_none_match = "abc"}), Kind::proceed, ""},
      {"If-Modified-Since L", get({.if_modified_since = kL}), Kind::not_modified, ""},
      {"If-Modified-Since after L", get({.if_modified_since = kAfter}), Kind::not_modified, ""},
      {"If-Modified-Since before L", get({.if_modified_since = kBefore}), Kind::proceed, ""},
      {"If-Modified-Since no date", get({.if_modified_since = "soon"}), Kind::proceed, ""},
      {"If-Match decides before If-None-Match", get({.if_match = tag, .if_none_match = "*"}),
       Kind::precondition_failed, ""},
      {"preconditions before ranges", get({.if_none_match = "*", .range = "bytes=0-4"}),
       Kind::not_modified, ""},
      {"Range alone", get({.range = "bytes=0-4"}), Kind::proceed, "bytes=0-4"},
      {"If-Range L", get({.if_range = kL, .range = "bytes=0-4"}), Kind::proceed, "bytes=0-4"},
      {"If-Range other date", get({.if_range = kAfter, .range = "bytes=0-4"}), Kind::proceed, ""},
      {"If-Range tag", get({.if_range = tag, .range = "bytes=0-4"}), Kind::proceed, ""},
      {"If-Range no date", get({.if_range = "soon", .range = "bytes=0-4"}), Kind::proceed, ""},
      {"If-Range sets a bad range aside", get({.if_range = tag, .range = "bytes=5-2"}),
       Kind::proceed, ""},
      {"If-Range without Range", get({.if_range = kL}), Kind::proceed, ""},
      // Other methods.
      {"HEAD If-None-Match *", get({.method = "HEAD", .if_none_match = "*"}), Kind::not_modified,
       ""},
      {"POST If-None-Match *", get({.method = "POST", .if_none_match = "*"}),
       Kind::precondition_failed, ""},
      {"POST If-Modified-Since L", get({.method = "POST", .if_modified_since = kL}), Kind::proceed,
       ""},
      {"POST keeps Range despite If-Range",
       get({.method = "POST", .if_range = "soon", .range = "bytes=0-4"}), Kind::proceed,
       "bytes=0-4"},
      // A modification time exactly at the epoch.
      {"epoch ignores If-Modified-Since",
       {.method = "GET", .if_modified_since = kEpoch, .mod_time = {0, 0}},
       Kind::proceed,
       ""},
      {"epoch ignores If-Unmodified-Since",
       {.method = "GET",
        .if_unmodified_since = "Wed, 31 Dec 1969 23:59:59 GMT",
        .mod_time = {0, 0}},
       Kind::proceed,
       ""},
      {"epoch matches If-Range",
       {.method = "GET",
        .if_range = "Thu Jan  1 00:00:00 1970",
        .range = "bytes=0-4",
        .mod_time = {0, 0}},
       Kind::proceed,
       "bytes=0-4"},
      {"zero time fails If-Range",
       {.method = "GET",
        .if_range = "Mon, 01 Jan 0001 00:00:00 GMT",
        .range = "bytes=0-4",
        .mod_time = {kZeroTimeSec, 0}},
       Kind::proceed,
       ""},
  };
  // A failing If-Range drops the range rather than failing the request, so those cases proceed
  // with an empty range. For methods other than GET and HEAD, If-None-Match * gives
  // precondition_failed and If-Range is not consulted.
  for (const DecideCase& c : cases) {
    const PreconditionOutcome out = decide_preconditions(c.in);
    EXPECT_EQ(out.kind, c.want) << c.what;
    // The range is compared in every case, so any outcome other than proceed must carry an empty
    // range.
    EXPECT_EQ(out.range, c.range) << c.what;
  }
}

}  // namespace
}  // namespace http
