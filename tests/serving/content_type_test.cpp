/*
 * Exercises the extension-to-media-type lookup from the bottom up. file_extension picks a name's
 * suffix and lower_case_text folds it, while parse_media_type and format_media_type validate and
 * normalise type values. ExtensionTable::build then merges built-in types with entries read
 * through common::read_media_type_table. Host tables are written to a temp folder and read back,
 * so each table sees only the lines its test writes. content_type_for_extension, shared by all
 * threads, must answer as a table built from the host's own types does.
 */
#include "serving/content_type.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serving/unicode_lower.h"
#include "support/files.h"

namespace http {
namespace {

using Opt = std::optional<std::string_view>;

// Only '/' and '\\' end the backward scan, so a dot in a folder name never counts and a name
// ending in a separator has no extension. A leading dot makes the whole name the extension, and a
// trailing dot yields just ".".
TEST(FileExtension, ScansBackToTheLastDotOfTheLastElement) {
  struct Case {
    std::string_view name, ext;
  } cases[] = {
      {"app.js", ".js"},
      {"archive.tar.gz", ".gz"},
      {"name.", "."},
      {".bashrc", ".bashrc"},
      {"README", ""},
      {"", ""},
      {"dir.d/file", ""},
      {"dir.d\\file", ""},
      {"dir.d/file.txt", ".txt"},
      {"a.b\\c.Js", ".Js"},
      {"dir/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(file_extension(c.name), c.ext) << c.name;
}

// Bytes that do not form a valid UTF-8 sequence, including truncated, overlong and surrogate ones,
// pass through unchanged while their neighbours are still lowered, so folding never rejects a
// name.
TEST(LowerCaseText, MapsAsciiAndCommonScriptsLeavesTheRest) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {".HTML", ".html"},
      {"A\x80Z", "a\x80z"},  // stray byte kept, ASCII still lowered
      {"\xC3\x80\xC3\x89\xC3\x9E", "\xC3\xA0\xC3\xA9\xC3\xBE"},  // ÀÉÞ -> àéþ
      {"\xC3\x97\xC3\x9F", "\xC3\x97\xC3\x9F"},                  // × and ß have no mapping
      {"\xC5\xB8", "\xC3\xBF"},                                  // Ÿ -> ÿ
      {"\xC4\xB0X", "ix"},                                       // İ -> i (shorter)
      {"\xC4\x80\xC4\xB9\xC5\xBB", "\xC4\x81\xC4\xBA\xC5\xBC"},  // ĀĹŻ -> āĺż
      {"\xCE\x94\xCE\xA3\xCE\x86", "\xCE\xB4\xCF\x83\xCE\xAC"},  // ΔΣΆ -> δσά
      {"\xD0\x81\xD0\x96\xD0\xAF", "\xD1\x91\xD0\xB6\xD1\x8F"},  // ЁЖЯ -> ёжя
      {"\xD1\xA0\xD3\x80", "\xD1\xA1\xD3\x8F"},                  // Ѡ Ӏ -> ѡ ӏ
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},                          // CJK unchanged
      {"\xC3", "\xC3"},                                          // truncated sequence
      {"\xC1\x81", "\xC1\x81"},                                  // overlong 'A' is not decoded
      {"\xED\xA0\x80", "\xED\xA0\x80"},                          // surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(lower_case_text(c.in), c.out) << c.in;
}

// The sign characters fold to ordinary letters, so an extension typed with them reaches the same
// key as its plain spelling, which the FindsUnicodeSpellings test below relies on.
TEST(LowerCaseText, UsesTheCompleteUnicodeMapping) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"M\u212AV", "mkv"},                               // KELVIN SIGN -> k
      {"\u212B", "\u00E5"},                              // ANGSTROM SIGN -> a with ring
      {"\u2126", "\u03C9"},                              // OHM SIGN -> omega
      {"\u10A0\u1C90", "\u2D00\u10D0"},                  // Georgian Asomtavruli, Mtavruli
      {"\u13A0\u13F5", "\uAB70\u13FD"},                  // Cherokee
      {"\U00010400\U00010427", "\U00010428\U0001044F"},  // Deseret, 4-byte sequences
      {"\u2C00", "\u2C30"},                              // Glagolitic
      {"\u0181\u01C5\u0220", "\u0253\u01C6\u019E"},      // Latin Extended-B, title case DZ
      {"\u2C62\u2C6E", "\u026B\u0271"},                  // Latin Extended-C
      {"\uA77D\uA7C0", "\u1D79\uA7C1"},                  // Latin Extended-D
      {"\u1F88", "\u1F80"},                              // Greek Extended
      {"\u2160\u216F", "\u2170\u217F"},                  // Roman numerals
      {"\u24B6\u24CF", "\u24D0\u24E9"},                  // circled letters
      {"\U0001E900", "\U0001E922"},                      // Adlam
      {".\u212A\xFFZ", ".k\xFFz"},                       // stray byte kept beside mapped ones
      // Already lower case, or no simple mapping.
      {"\u2170\u24D0\u0101\u00DF\U0001F600", "\u2170\u24D0\u0101\u00DF\U0001F600"},
  };
  for (const Case& c : cases) EXPECT_EQ(lower_case_text(c.in), c.out) << c.in;
}

// Normal form lowercases the type, subtype and parameter names, keeps parameter values as written,
// sorts parameters by name and quotes a value only when it needs it: "tok" loses its quotes while
// "q r" keeps them. A missing subtype is accepted. An empty side, a second slash, a dangling ';',
// a parameter lacking a name or value, or a name repeated in another case all fail.
TEST(MediaType, ParsesAndWritesNormalForm) {
  struct Case {
    std::string_view in;
    std::optional<std::string> normal;
  } cases[] = {
      {"text/plain", "text/plain"},
      {"Application", "application"},
      {"TEXT/Plain ; Charset=UTF-8", "text/plain; charset=UTF-8"},
      {"a/b;z=1;y=\"q r\"", "a/b; y=\"q r\"; z=1"},
      {"a/b; q=\"x\\\"y\\\\\"", "a/b; q=\"x\\\"y\\\\\""},
      {"a/b; q=\"tok\"", "a/b; q=tok"},
      {"", std::nullopt},
      {"/b", std::nullopt},
      {"a/", std::nullopt},
      {"a/b/c", std::nullopt},
      {"a b", std::nullopt},
      {"a/b;", std::nullopt},
      {"a/b;x", std::nullopt},
      {"a/b;x=", std::nullopt},
      {"a/b;=1", std::nullopt},
      {"a/b;x=\"open", std::nullopt},
      {"a/b;x=1;X=2", std::nullopt},
      {"a/b;x=1 y", std::nullopt},
      {"a(b)/c", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_media_type(c.in);
    // ASSERT stops the case on a mismatch, so *c.normal is only read when a value is expected.
    ASSERT_EQ(parsed.has_value(), c.normal.has_value()) << c.in;
    if (parsed) {
      EXPECT_EQ(format_media_type(*parsed), *c.normal) << c.in;
    }
  }
}

// Writes a host table into a fresh temp folder and builds from it.
class HostTable : public ::testing::Test {
 protected:
  // Each call rewrites the same mime.types in dir_, so a test can build several tables in turn,
  // each from the latest content only.
  ExtensionTable table_from(std::string_view content) {
    dir_.put("mime.types", content);
    std::ifstream in(dir_ / "mime.types");
    return ExtensionTable::build(common::read_media_type_table(in));
  }

  test_support::TempFolder dir_;
};

// One lookup and its answer; nullopt means the table must have no type for that key.
struct Expect {
  std::string_view ext;
  Opt type;
};

void expect_lookups(const ExtensionTable& table, std::initializer_list<Expect> cases) {
  for (const Expect& c : cases) EXPECT_EQ(table.lookup(c.ext), c.type) << c.ext;
}

// A stream that failed to open adds no entries, leaving the built-ins. Lookups fold case, and the
// key must carry its dot, so "js", "." and "" find nothing.
TEST_F(HostTable, MissingFileGivesBuiltInsOnly) {
  std::ifstream in(dir_ / "absent");
  auto table = ExtensionTable::build(common::read_media_type_table(in));
  expect_lookups(table, {
                            {".js", "text/javascript; charset=utf-8"},
                            {".JS", "text/javascript; charset=utf-8"},
                            {".Html", "text/html; charset=utf-8"},
                            {".svg", "image/svg+xml"},
                            {".wasm", "application/wasm"},
                            {".gz", std::nullopt},
                            {".", std::nullopt},
                            {"", std::nullopt},
                            {"js", std::nullopt},
                        });
}

// A line is a type followed by extensions, with '#' starting a comment anywhere and CR dropped. A
// text/ type without a charset is rewritten in normal form with charset=utf-8 added. A type that
// already names a charset, or whose prefix is not exactly lower-case "text/", is stored as
// written. An unparsable type adds nothing, so .png keeps its built-in type; a type with no
// extensions adds nothing either.
TEST_F(HostTable, AppliesHostEntries) {
  auto table = table_from(
      "# a comment line\n"
      "\n"
      "   \t\n"
      "application/x-custom\tcst CstU   # trailing comment\n"
      "text/plain txt\r\n"
      "text/X-Foo;Format=Flowed;a=\"b\\\"c\" foo\n"
      "text/html;charset=iso-8859-1 latin\n"
      "Text/Plain cap\n"
      "not/a/type png bad\n"
      "image/ nosub\n"
      "application/x-first dup\n"
      "application/x-second dup\n"
      "application/x-delta \xCE\x94\xCE\x95\xCE\x9B\n"
      "#text/plain hidden\n"
      "application/alone\n");
  expect_lookups(table,
                 {
                     {".cst", "application/x-custom"},
                     {".CST", "application/x-custom"},       // lower-case map
                     {".CstU", "application/x-custom"},      // exact spelling
                     {".cstu", "application/x-custom"},      // its lower-case form
                     {".txt", "text/plain; charset=utf-8"},  // charset added, CR stripped
                     {".foo", "text/x-foo; a=\"b\\\"c\"; charset=utf-8; format=Flowed"},
                     {".latin", "text/html;charset=iso-8859-1"},  // has a charset: kept as written
                     {".cap", "Text/Plain"},                      // not "text/": kept as written
                     {".png", "image/png"},                       // invalid value ignored
                     {".bad", std::nullopt},
                     {".nosub", std::nullopt},
                     {".dup", "application/x-second"},  // later entry wins
                     {".\xCE\x94\xCE\x95\xCE\x9B", "application/x-delta"},
                     {".\xCE\x94\xCE\xB5\xCE\xBB", "application/x-delta"},  // Δελ -> δελ
                     {".\xCE\xB4\xCE\xB5\xCE\xBB", "application/x-delta"},
                     {".hidden", std::nullopt},
                     {".alone", std::nullopt},
                     {".", std::nullopt},
                 });
}

// A key that misses under its exact spelling is tried again in folded form. So .M plus a Kelvin
// sign plus V reaches .mkv, three Kelvin signs fold to .kkk, which nothing holds, and the
// Kelvin-sign entry folds to .kelvin.
TEST_F(HostTable, FindsUnicodeSpellingsThroughTheLowerCaseMap) {
  auto table = table_from(
      "video/x-matroska mkv\n"
      "application/x-kelvin \u212Aelvin\n");
  expect_lookups(table, {
                            {".M\u212AV", "video/x-matroska"},
                            {".\u212A\u212A\u212A", std::nullopt},
                            {".KELVIN", "application/x-kelvin"},
                            {".kelvin", "application/x-kelvin"},
                        });
}

// A text/plain entry is refused only for the exact key ".js", so the built-in JavaScript type
// stays there. The "JS" line still stores text/plain under its folded key. That is why .Js, which
// has no exact entry, gets text/plain.
TEST_F(HostTable, PlainTextNeverDowngradesJs) {
  auto table = table_from(
      "text/plain js\n"
      "text/plain;charset=utf-8 mjs\n"
      "text/plain JS\n");
  expect_lookups(table, {
                            {".js", "text/javascript; charset=utf-8"},
                            // Only the exact ".js" key is protected.
                            {".mjs", "text/plain;charset=utf-8"},
                            {".JS", "text/plain; charset=utf-8"},
                            {".Js", "text/plain; charset=utf-8"},
                        });
}

// Any other host type replaces the built-in for .js. text/javascript, like other charset-less
// text/ types, gains charset=utf-8 and so equals the built-in value.
TEST_F(HostTable, JsTakesAnyOtherHostType) {
  auto table = table_from(
      "text/plain js\n"
      "application/javascript js\n");
  expect_lookups(table, {{".js", "application/javascript"}, {".JS", "application/javascript"}});

  auto text_js = table_from("text/javascript js\n");
  expect_lookups(text_js, {{".js", "text/javascript; charset=utf-8"}});
}

TEST(ContentTypeForExtension, UsesTheSystemTableBuiltOnce) {
  // First lookups race from several threads; all must see the complete table.
  const std::vector<std::string_view> exts = {".html", ".js", ".JPG", ".gz", ".txt", ".", ""};
  std::vector<std::vector<Opt>> seen(4);
  std::vector<std::thread> threads;
  for (auto& out : seen)
    threads.emplace_back([&exts, &out] {
      for (auto ext : exts) out.push_back(content_type_for_extension(ext));
    });
  for (auto& t : threads) t.join();

  // The reference table is built only after every thread has joined, from the same host types, so
  // the expectations hold whatever the host's table contains.
  auto reference = ExtensionTable::build(common::host_media_types());
  for (const auto& out : seen)
    for (std::size_t i = 0; i < exts.size(); ++i)
      EXPECT_EQ(out[i], reference.lookup(exts[i])) << exts[i];
}

}  // namespace
}  // namespace http
