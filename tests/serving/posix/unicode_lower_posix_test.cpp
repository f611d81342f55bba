// The lower-case table against glibc's, which POSIX hosts have.

#include <gtest/gtest.h>
#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "serving/unicode_lower.h"

namespace http {
namespace {

// The C library's towlower is built from the same database by other code, so
// agreeing with it at the edges of the runs checks the table and its lookup.
TEST(SimpleLowerCase, AgreesWithTheCLibrary) {
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  ASSERT_NE(utf8, locale_t{}) << "the C.UTF-8 locale is missing";
  const char32_t code_points[] = {
      0x40,   0x41,   0x5A,   0x5B,    0xD7,    0xDE,    0xDF,    0x100,   0x101,    0x12E,  0x12F,
      0x130,  0x178,  0x1C4,  0x1C5,   0x345,   0x3A2,   0x13EF,  0x13F0,  0x1E9E,   0x212A, 0x2C2F,
      0xA7F5, 0xFF21, 0xFF3A, 0x10400, 0x10427, 0x10428, 0x1E921, 0x1E922, 0x10FFFF,
  };
  for (char32_t c : code_points)
    EXPECT_EQ(simple_lower_case(c), static_cast<char32_t>(towlower_l(c, utf8)))
        << "U+" << std::hex << std::uint32_t{c};
  freelocale(utf8);
}

}  // namespace
}  // namespace http
