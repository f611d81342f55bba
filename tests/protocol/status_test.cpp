/*
 * Checks that append_status_line writes the version, the code, its phrase and CRLF, with "status
 * code N" for codes that have no phrase. It also checks that status_text knows the expected number
 * of codes in the three-digit range.
 */
#include "protocol/status.h"

#include <gtest/gtest.h>

namespace {

TEST(StatusLine, PhrasesAndCodesWithoutOne) {
  struct Case {
    bool http11;
    int code;
    const char* line;
  };
  const Case cases[] = {
      {true, 200, "HTTP/1.1 200 OK\r\n"},
      {false, 404, "HTTP/1.0 404 Not Found\r\n"},
      {true, 416, "HTTP/1.1 416 Requested Range Not Satisfiable\r\n"},
      {true, 418, "HTTP/1.1 418 I'm a teapot\r\n"},
      {true, 511, "HTTP/1.1 511 Network Authentication Required\r\n"},
      {true, 299, "HTTP/1.1 299 status code 299\r\n"},
      {true, 999, "HTTP/1.1 999 status code 999\r\n"},
      {false, 100, "HTTP/1.0 100 Continue\r\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    // The flag alone picks the version, so even the HTTP/1.0 line for 100 keeps its phrase.
    http::append_status_line(out, c.http11, c.code);
    EXPECT_EQ(out, c.line);
  }
}

TEST(StatusLine, EveryKnownCodeHasItsPhrase) {
  int with_phrase = 0;
  for (int code = 100; code <= 999; ++code)
    if (!http::status_text(code).empty()) ++with_phrase;
  // Counting over all of 100–999 catches a phrase gained or lost anywhere. 306 must give an empty
  // phrase, as codes without one do.
  EXPECT_EQ(with_phrase, 62);
  EXPECT_EQ(http::status_text(226), "IM Used");
  EXPECT_EQ(http::status_text(306), "");
}

}  // namespace
