#include "serving/path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/request.h"

namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"//", "/"},
      {"/scripts", "/scripts"},
      {"/scripts/", "/scripts/"},
      {"/scripts//a.js", "/scripts/a.js"},
      {"//scripts/a.js", "/scripts/a.js"},
      {"/scripts/./a.js", "/scripts/a.js"},
      {"/scripts/.", "/scripts"},
      {"/scripts/./", "/scripts/"},
      {"/scripts/..", "/"},
      {"/scripts/../", "/"},
      {"/scripts/../x", "/x"},
      {"/a/b/../../c/", "/c/"},
      {"/../../x", "/x"},
      {"..", "/"},
      {"/a/../../b/..", "/"},
      {"/a.js/", "/a.js/"},
      {"/...", "/..."},
      {"/.a/..b/", "/.a/..b/"},
      // Escapes are not decoded: %2E%2E is a plain segment and %2F splits nothing.
      {"/scripts/%2E%2E/x", "/scripts/%2E%2E/x"},
      {"/scripts%2F../a", "/scripts%2F../a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::clean_path(c.in), c.out) << "input: " << c.in;
    // The shortcut for paths that need no cleaning agrees with the cleaning.
    EXPECT_EQ(http::is_clean_path(c.in), c.out == std::string(c.in)) << "input: " << c.in;
  }
}

TEST(EncodePath, KeepsOnlyTheSafeSetAndUsesUpperCaseHex) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"/scripts/a.js", "/scripts/a.js"},
      {"-_.~$&+,/:;=@azAZ09", "-_.~$&+,/:;=@azAZ09"},
      {"!'()*[]%? #\"<>", "%21%27%28%29%2A%5B%5D%25%3F%20%23%22%3C%3E"},
      {"/a\\b", "/a%5Cb"},
      {std::string("/a\0b", 4), "/a%00b"},
      {"/\xE4\xB8\xAD\xff", "/%E4%B8%AD%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(http::encode_path(c.in), c.out);
}

TEST(EscapedPath, KeepsRawTextOnlyWhenEveryByteIsAllowed) {
  struct Case {
    std::string raw_path;
    std::string path;  // decoded, as the parser leaves it
    std::string escaped;
  };
  const Case cases[] = {
      {"/scripts/a%2Fb.js", "/scripts/a/b.js", "/scripts/a%2Fb.js"},
      {"/%73cripts", "/scripts", "/%73cripts"},
      {"/a-._~!$&'()*+,;=:@[]/%41", "/a-._~!$&'()*+,;=:@[]/A", "/a-._~!$&'()*+,;=:@[]/%41"},
      // Absolute form with nothing after the authority.
      {"", "", ""},
      // One byte outside the set: the decoded path is encoded anew, so the
      // raw %2F is lost and the escapes come out in upper case.
      {"/scripts/{a%2fb}", "/scripts/{a/b}", "/scripts/%7Ba/b%7D"},
      {"/scripts/\xE4\xB8\xAD.js", "/scripts/\xE4\xB8\xAD.js", "/scripts/%E4%B8%AD.js"},
      {"/a\"b", "/a\"b", "/a%22b"},
  };
  for (const Case& c : cases) {
    http::Request req;
    req.raw_path = c.raw_path;
    req.path = c.path;
    std::string storage;
    EXPECT_EQ(http::escaped_path(req, storage), c.escaped) << "raw path: " << c.raw_path;
  }
}

TEST(HtmlEscape, ReplacesTheFiveMarkupBytesOnly) {
  EXPECT_EQ(http::html_escape("/scripts/?a=1&b=2"), "/scripts/?a=1&amp;b=2");
  EXPECT_EQ(http::html_escape("<\"x'>"), "&lt;&#34;x&#39;&gt;");
  EXPECT_EQ(http::html_escape("\xE4\xB8\xAD%e4"), "\xE4\xB8\xAD%e4");
  EXPECT_EQ(http::html_escape(""), "");
}

}  // namespace
