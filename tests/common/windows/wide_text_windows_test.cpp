// UTF-8 to UTF-16 for the host: well-formed text exactly, and each byte of
// what is not UTF-8 as U+FFFD.

#include <gtest/gtest.h>

#include <string>

#include "common/windows/host_path.h"
#include "common/windows/wide_text.h"

namespace {

constexpr wchar_t R = L'\xFFFD';

TEST(WideText, EachByteOfWhatIsNotUtf8BecomesOneReplacement) {
  const struct {
    std::string utf8;
    std::wstring wide;
  } cases[] = {
      {"", L""},
      {"app.js", L"app.js"},
      {"\xe4\xb8\xad\xe6\x96\x87.js", L"\x4E2D\x6587.js"},  // 中文.js
      {"\xc3\xa9", L"\xE9"},
      {"\xed\x9f\xbf", L"\xD7FF"},            // the last before the surrogates
      {"\xee\x80\x80", L"\xE000"},            // the first after them
      {"\xef\xbf\xbd", std::wstring(1, R)},   // U+FFFD itself
      {"\xf0\x9f\x98\x80", L"\xD83D\xDE00"},  // a pair
      {"\xf4\x8f\xbf\xbf", L"\xDBFF\xDFFF"},  // U+10FFFF
      {"\xff", std::wstring(1, R)},           // %FF
      {"a\xff"
       "b",
       std::wstring{L'a', R, L'b'}},
      {"\x80", std::wstring(1, R)},  // a lone continuation
      {"\xfe\xfe", std::wstring(2, R)},
      {"\xc0\xaf", std::wstring(2, R)},          // an overlong '/'
      {"\xc1\x9c", std::wstring(2, R)},          // an overlong '\'
      {"\xc0\xae\xc0\xae", std::wstring(4, R)},  // an overlong ".."
      {"\xc0\xba", std::wstring(2, R)},          // an overlong ':'
      {"\xc0\x80", std::wstring(2, R)},          // an overlong NUL
      {"\xe0\x80\xaf", std::wstring(3, R)},      // '/' in three bytes
      {"\xf0\x80\x80\xaf", std::wstring(4, R)},  // '/' in four
      {"\xed\xa0\x80", std::wstring(3, R)},      // a surrogate
      {"\xf4\x90\x80\x80", std::wstring(4, R)},  // past U+10FFFF
      {"\xf5\x80\x80\x80", std::wstring(4, R)},
      {"\xe4\xb8", std::wstring(2, R)},  // cut short at the end
      {"\xe4\xb8"
       "a",
       std::wstring{R, R, L'a'}},                               // cut short by ASCII
      {"\xe4\xb8\xe4\xb8\xad", std::wstring{R, R, L'\x4E2D'}},  // by another sequence
      {"\xf0\x9f\x98", std::wstring(3, R)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::wide_from_utf8(c.utf8), c.wide) << testing::PrintToString(c.utf8);
  }
}

// No pair of bytes with a lead byte above 0x7F gives a character below 0x80
// but the second byte's own: what is not UTF-8 never makes a separator, a
// dot, a colon or a NUL of its own.
TEST(WideText, NoAsciiComesFromBytesAbove7F) {
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int next = 0; next <= 0xFF; ++next) {
      const std::string utf8{static_cast<char>(lead), static_cast<char>(next)};
      const std::wstring wide = common::wide_from_utf8(utf8);
      ASSERT_FALSE(wide.empty());
      EXPECT_GE(wide[0], 0x80u) << lead << " " << next;
      if (next < 0x80) {
        EXPECT_EQ(wide, (std::wstring{R, static_cast<wchar_t>(next)})) << lead << " " << next;
      }
      for (wchar_t c : wide.substr(1)) {
        if (c < 0x80) {
          EXPECT_EQ(c, static_cast<wchar_t>(next)) << lead << " " << next;
        }
      }
    }
  }
}

// The paths handed to the host read what is not UTF-8 the same way.
TEST(WideText, HostPathsReplaceWhatIsNotUtf8) {
  EXPECT_EQ(common::host_path("scripts\\bad\xff.js"), std::wstring(L"scripts\\bad") + R + L".js");
  EXPECT_EQ(common::host_path("scripts\\\xc0\xaf"), std::wstring(L"scripts\\") + R + R);
}

}  // namespace
