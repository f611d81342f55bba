#include "protocol/request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/request_fields.h"

namespace {

using http::KnownField;
using http::RequestHeaders;
using test_support::field_entries;
using test_support::FieldEntries;
using test_support::known_fields_mismatch;

// Removing fields, and adding the server's own, as the parser does once a
// head is complete: lookups, the walk and views taken before all agree.
TEST(RequestHeaders, RemovedAndAddedFieldsAreSeenAlike) {
  std::string bytes;
  RequestHeaders fields;
  test_support::fill_fields(fields, bytes,
                            {{"Host", "h"},
                             {"content-length", "3"},
                             {"X", "a"},
                             {"Content-Length", "3"},
                             {"CONTENT-LENGTH", "3"},
                             {"Pragma", "no-cache"}});
  const std::string_view host = fields.get(KnownField::host);
  EXPECT_EQ(fields.count(KnownField::content_length), 3u);

  fields.remove(KnownField::host);
  fields.keep_first(KnownField::content_length);
  EXPECT_TRUE(fields.add("Cache-Control", "no-cache"));
  EXPECT_EQ(host, "h");
  EXPECT_EQ(fields.get(KnownField::host), "");
  EXPECT_EQ(fields.count(KnownField::content_length), 1u);
  EXPECT_EQ(fields.get(KnownField::content_length), "3");
  EXPECT_EQ(fields.get(KnownField::cache_control), "no-cache");
  EXPECT_EQ(known_fields_mismatch(fields), "");
  EXPECT_EQ(field_entries(fields), (FieldEntries{{"Cache-Control", {"no-cache"}},
                                                 {"Content-Length", {"3"}},
                                                 {"Pragma", {"no-cache"}},
                                                 {"X", {"a"}}}));
  // The added field sits after the head's own, in order of arrival.
  std::string last;
  for (const RequestHeaders::Field& f : fields) last = f.name;
  EXPECT_EQ(last, "Cache-Control");

  // An added field goes like any other; removing what is absent changes nothing.
  fields.remove(KnownField::cache_control);
  fields.remove(KnownField::host);
  fields.remove(KnownField::range);
  EXPECT_EQ(known_fields_mismatch(fields), "");
  EXPECT_EQ(field_entries(fields),
            (FieldEntries{{"Content-Length", {"3"}}, {"Pragma", {"no-cache"}}, {"X", {"a"}}}));

  // The room for added fields takes one such field; a second does not fit.
  RequestHeaders none;
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none.add("Cache-Control", "no-cache"));
  EXPECT_FALSE(none.add("Cache-Control", "no-cache"));
  EXPECT_EQ(field_entries(none), (FieldEntries{{"Cache-Control", {"no-cache"}}}));
}

}  // namespace
