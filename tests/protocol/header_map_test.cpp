// The reply header map: names matched in canonical form, entries in name
// order, several values per name, and what goes on the wire.

#include "protocol/header_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/wire_headers.h"

namespace {

using http::HeaderMap;
using test_support::header_name_count;
using test_support::header_values;
using Values = std::vector<std::string>;

std::string wire(const HeaderMap& h, const std::vector<std::string_view>& withheld = {}) {
  std::string out;
  h.write_to(out, withheld);
  return out;
}

TEST(HeaderMap, NamesMatchInCanonicalFormAndGoOutInNameOrder) {
  HeaderMap h;
  h.set("x-b", "1");
  h.add("X-A", "first");
  h.add("x-a", "second");
  h.set("content-TYPE", "text/plain");
  h.set("ETag", "\"e\"");
  EXPECT_EQ(h.get("X-a"), "first");
  EXPECT_EQ(header_values(h, "x-A"), (Values{"first", "second"}));
  EXPECT_EQ(h.get("Etag"), "\"e\"");
  EXPECT_EQ(header_name_count(h), 4u);
  EXPECT_EQ(wire(h),
            "Content-Type: text/plain\r\nEtag: \"e\"\r\nX-A: first\r\nX-A: second\r\nX-B: 1\r\n");

  // set replaces every value of the name in place; remove drops them all.
  h.set("X-A", "only");
  EXPECT_EQ(header_values(h, "X-A"), (Values{"only"}));
  h.remove("x-b");
  EXPECT_FALSE(h.has("X-B"));
  EXPECT_EQ(header_values(h, "X-B"), std::nullopt);
  EXPECT_EQ(wire(h, {"Etag"}), "Content-Type: text/plain\r\nX-A: only\r\n");

  // A map refilled after clear holds only the new entries.
  h.clear();
  EXPECT_TRUE(h.empty());
  h.set("Date", "d");
  EXPECT_EQ(wire(h), "Date: d\r\n");
}

// The server's own names are found however they were spelled when stored,
// and a name that was removed, cleared or never set is absent by any spelling.
TEST(HeaderMap, TheServersOwnNamesWhateverTheirSpelling) {
  HeaderMap h;
  h.add("content-length", "1");
  h.add("CONTENT-LENGTH", "2");
  h.set("connection", "close");
  EXPECT_EQ(header_values(h, "Content-Length"), (Values{"1", "2"}));
  EXPECT_EQ(h.get("Connection"), "close");
  EXPECT_EQ(wire(h, {"Content-Length"}), "Connection: close\r\n");
  EXPECT_FALSE(h.has("Date"));
  EXPECT_FALSE(h.has("date"));

  h.remove("Content-Length");
  EXPECT_FALSE(h.has("Content-Length"));
  EXPECT_FALSE(h.has("content-length"));
  h.set("Content-Length", "3");
  EXPECT_EQ(header_values(h, "content-length"), (Values{"3"}));

  HeaderMap copy;
  copy.copy_entries_from(h);
  EXPECT_EQ(copy.get("Content-Length"), "3");
  h.clear();
  EXPECT_FALSE(h.has("Content-Length"));
  EXPECT_FALSE(h.has("Connection"));
  EXPECT_EQ(wire(copy), "Connection: close\r\nContent-Length: 3\r\n");
}

// A value taken from the map itself stays intact while the map grows.
TEST(HeaderMap, AValueOfTheMapItselfCanBeStoredAgain) {
  HeaderMap h;
  h.set("A", std::string(100, 'a'));
  for (int i = 0; i < 20; ++i) h.add("B" + std::to_string(i), h.get("A"));
  h.set("A", h.get("B7"));
  EXPECT_EQ(h.get("A"), std::string(100, 'a'));
  EXPECT_EQ(h.get("B19"), std::string(100, 'a'));
}

// Names that are not tokens match only exactly and never reach the wire;
// values are written without line breaks or surrounding space.
TEST(HeaderMap, OddNamesAndValuesOnTheWire) {
  HeaderMap h;
  h.set("Bad Name", "x");
  h.set("", "empty");
  h.set("Long-" + std::string(200, 'n'), "v");
  h.add("Alpha", " a1\r\nInjected: yes ");
  EXPECT_EQ(h.get("Bad Name"), "x");
  EXPECT_FALSE(h.has("bad name"));
  EXPECT_EQ(h.get("long-" + std::string(200, 'N')), "v");
  EXPECT_EQ(wire(h), "Alpha: a1  Injected: yes\r\nLong-N" + std::string(199, 'n') + ": v\r\n");
}

// A copy is independent of its source, in both directions.
TEST(HeaderMap, ACopyKeepsItsOwnEntries) {
  HeaderMap live;
  live.set("Content-Length", "5");
  HeaderMap snapshot;
  snapshot.set("Stale", "s");
  snapshot.copy_entries_from(live);
  live.set("Content-Length", "6");
  live.set("Late", "l");
  EXPECT_EQ(snapshot.get("Content-Length"), "5");
  EXPECT_FALSE(snapshot.has("Late"));
  EXPECT_FALSE(snapshot.has("Stale"));
  EXPECT_EQ(live.get("Content-Length"), "6");
}

}  // namespace
