// Replays the inputs of fixed fuzz findings and checks them, and a few edge
// inputs, with the same invariant checks that the fuzz targets abort on.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz/invariants_http_date.h"
#include "fuzz/invariants_ranges.h"
#include "fuzz/invariants_route_path.h"
#include "fuzz/invariants_sniff.h"

namespace {

namespace fs = std::filesystem;

using Check = std::string (*)(std::string_view);

// Pairs a fuzz target's name, which is also the name of its folder of saved inputs, with its
// check. The tests here treat an empty string from a check as "every invariant held" and any other
// text as the broken rule.
struct Target {
  const char* name;
  Check check;
};

// The regression test asserts that each name here has a folder under fuzz/regressions, so a new
// target also needs its folder.
constexpr Target kTargets[] = {
    {"fuzz_ranges", fuzz::check_ranges_input},
    {"fuzz_http_date", fuzz::check_http_date_input},
    {"fuzz_sniff", fuzz::check_sniff_input},
    {"fuzz_route_path", fuzz::check_route_path_input},
};

// Walks up from this source file's own path as given by __FILE__: from
// tests/serving/fuzz_regression_test.cpp, three parent_path calls reach the tree's root, and
// fuzz/regressions hangs off that. The result depends on __FILE__ carrying the directories.
fs::path regressions_dir() {
  return fs::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz" / "regressions";
}

// Binary mode hands the check the saved bytes unchanged by newline translation. A file that cannot
// be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzRegressions, FixedFindingsKeepEveryInvariant) {
  for (const Target& target : kTargets) {
    const fs::path dir = regressions_dir() / target.name;
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      // Subfolders and any file whose name starts with README are skipped, so notes can sit beside
      // the inputs.
      if (!entry.is_regular_file() || entry.path().filename().string().starts_with("README")) {
        continue;
      }
      // The entry's path goes into the failure message, so a broken invariant names the exact
      // input file that triggered it.
      EXPECT_EQ(target.check(read_file(entry.path())), "") << entry.path();
    }
  }
}

// Packs v into 8 bytes, least significant first. For example, 0x0102 gives the bytes 02 01
// followed by six zero bytes. This is how the date check is fed raw 64-bit inputs.
std::string le64(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
  return out;
}

// Pairs a check with one input built by hand, so different targets can share one table.
struct EdgeCase {
  Check check;
  std::string input;
};

// Inputs where the invariants are most likely to break: 64-bit limits, the
// ends of the formattable years, the 512-byte sniff window, hostile paths.
TEST(FuzzInvariants, HoldForEdgeInputs) {
  // INT64_MAX is used as a file size, so range arithmetic near the 64-bit limit is exercised.
  constexpr std::int64_t kMax = INT64_MAX;
  const EdgeCase cases[] = {
      {fuzz::check_ranges_input, fuzz::make_ranges_input(kMax, "bytes=0-")},
      {fuzz::check_ranges_input, fuzz::make_ranges_input(kMax, "bytes=-9223372036854775807")},
      {fuzz::check_ranges_input, fuzz::make_ranges_input(kMax, "bytes=9223372036854775806-")},
      {fuzz::check_ranges_input, fuzz::make_ranges_input(kMax, "bytes=0-,0-")},
      {fuzz::check_ranges_input,
       fuzz::make_ranges_input(kMax, "bytes=0-4,9223372036854775800-9223372036854775807")},
      {fuzz::check_ranges_input, fuzz::make_ranges_input(100, "bytes=0-49, 50-99")},
      {fuzz::check_ranges_input, fuzz::make_ranges_input(1, "bytes=-1,0-0,+0-")},
      {fuzz::check_ranges_input, fuzz::make_ranges_input(0, "bytes=0-,-5")},

      {fuzz::check_http_date_input, "Sat, 01 Jan 0000 00:00:00 GMT"},
      {fuzz::check_http_date_input, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {fuzz::check_http_date_input, "Thursday, 01-Jan-70 00:00:00 UTC"},
      {fuzz::check_http_date_input, "Wednesday, 31-Dec-68 23:59:59 GMT"},
      {fuzz::check_http_date_input, "sun   feb 29  9:05:07 2000"},
      {fuzz::check_http_date_input, le64(0x8000000000000000)},
      {fuzz::check_http_date_input, le64(0x7FFFFFFFFFFFFFFF)},
      {fuzz::check_http_date_input, le64(static_cast<std::uint64_t>(-62167219201))},

      {fuzz::check_sniff_input, std::string(512, ' ') + "<html>"},
      {fuzz::check_sniff_input, std::string(511, 'a') + '\0'},
      {fuzz::check_sniff_input, std::string(512, 'a') + '\0'},
      {fuzz::check_sniff_input, "<!DOCTYPE HTML" + std::string(498, 'x') + ">"},
      {fuzz::check_sniff_input, std::string("\0\0\0\x14"
                                            "ftypisom",
                                            12) +
                                    std::string(500, 'm')},

      {fuzz::check_route_path_input, ""},
      {fuzz::check_route_path_input, ".."},
      {fuzz::check_route_path_input, "/../a/./b//"},
      {fuzz::check_route_path_input, "//.."},
      {fuzz::check_route_path_input, "%2E%2E/x%2F"},
      {fuzz::check_route_path_input, "a\\..\\b\\"},
      {fuzz::check_route_path_input, "C:"},
      {fuzz::check_route_path_input, "\\\\server\\share\\"},
      {fuzz::check_route_path_input, "\\??\\"},
      {fuzz::check_route_path_input, std::string("a\0\x80\xFF", 4)},
      {fuzz::check_route_path_input, "x?q=\"><script>'&amp;"},
  };
  // printable keeps binary inputs, such as NUL or 0xFF bytes, readable in the failure message.
  for (const EdgeCase& c : cases) {
    EXPECT_EQ(c.check(c.input), "") << fuzz::printable(c.input);
  }
}

// Wraps a hand-made list as a parse result without going through the parser, so the violation
// checks can be given results no parser would return.
test_support::RangeParse parsed(std::vector<http::ByteRange> ranges) {
  test_support::RangeParse p;
  p.ranges = std::move(ranges);
  return p;
}

// The checks must be able to fail, or the fuzz targets could find nothing.
TEST(FuzzInvariants, CatchBrokenResults) {
  // Each entry breaks one rule and must be reported. For example, {90, 20} runs to byte 110 of a
  // 100-byte file, {-1, 5} starts before 0, {5, 0} is empty, "/a//b" is not a clean path, and "a
  // b" leaves a space unencoded.
  const std::string problems[] = {
      fuzz::ranges_violation(100, parsed({{90, 20}})),
      fuzz::ranges_violation(100, parsed({{-1, 5}})),
      fuzz::ranges_violation(100, parsed({{5, 0}})),

      fuzz::clean_path_violation("a", "a"),
      fuzz::clean_path_violation("/a//b", "/a//b"),
      fuzz::clean_path_violation("/a/./b", "/a/./b"),
      fuzz::clean_path_violation("/a/..", "/a/.."),
      fuzz::clean_path_violation("/a/", "/a"),
      fuzz::clean_path_violation("/a", "/a/"),

      fuzz::encoded_violation("a b", "a b"),
      fuzz::encoded_violation("a+b", "a%2bb"),
      fuzz::encoded_violation("a", "%61"),
      fuzz::encoded_violation("ab", "a"),
      fuzz::encoded_violation("%", "%"),

      fuzz::html_escaped_violation("<", "<"),
      fuzz::html_escaped_violation("&", "&"),
      fuzz::html_escaped_violation("'", "&#34;"),

      fuzz::script_name_violation("/a/b", "a/b"),
      fuzz::script_name_violation("/a\\b", "a\\b"),
      fuzz::script_name_violation("/", ""),
  };
  // The index goes into the message, so a check that missed its case can be found in the table.
  for (std::size_t i = 0; i < std::size(problems); ++i) EXPECT_NE(problems[i], "") << "case " << i;
}

}  // namespace
