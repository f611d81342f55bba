/*
 * Checks sniff_content_type against tables of input bytes and the Content-Type each must give.
 * Each Case pairs the bytes with the expected type, and expect_types runs every case and prints
 * the input with its bytes escaped when one fails. The tests cover exact signatures and their full
 * length, the HTML rule and leading whitespace. They also cover an MP4 box rule whose inputs mp4
 * builds, the text-or-binary verdict for every byte value, and the limit of the first 512 bytes.
 */
#include "serving/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace http {
namespace {

using namespace std::string_view_literals;

// The three verdicts most cases expect: HTML, plain text, and the fallback for bytes that are not
// text.
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// Both fields are views, so every case here points at string literals, which outlive the test.
struct Case {
  std::string_view data;
  std::string_view type;
};

// The input is copied into a std::string so PrintToString shows embedded NUL and high bytes
// escaped.
void expect_types(std::initializer_list<Case> cases) {
  for (const Case& c : cases)
    EXPECT_EQ(sniff_content_type(c.data), c.type) << testing::PrintToString(std::string(c.data));
}

// The sv suffix keeps every embedded NUL in the length; a plain literal would stop at the first
// one. Some literals are split because a hex escape takes every hex digit after it: "\xFEa" would
// read as one escape, not two bytes.
TEST(Sniff, SignatureFamilies) {
  expect_types({
      {"<!DOCTYPE html><html>", kHtml},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {"%!PS-Adobe-3.0\n", "application/postscript"},
      {"\xFE\xFF\0a"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"
       "a\0"sv,
       "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", kText},
      {"\0\0\x01\0\x01\0"sv, "image/x-icon"},
      {"\0\0\x02\0\x01\0"sv, "image/x-icon"},
      {"BM\x36\0\0\0"sv, "image/bmp"},
      {"GIF87a\x01\0"sv, "image/gif"},
      {"GIF89a\x01\0"sv, "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"sv, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"sv, "image/jpeg"},
      {"FORM\0\0\0\x10"
       "AIFFCOMM"sv,
       "audio/aiff"},
      {"ID3\x04\0\0"sv, "audio/mpeg"},
      {"OggS\0\x02"sv, "application/ogg"},
      {"MThd\0\0\0\x06\0\x01"sv, "audio/midi"},
      {"RIFF\x10\0\0\0"
       "AVI LIST"sv,
       "video/avi"},
      {"RIFF\x10\0\0\0WAVEfmt "sv, "audio/wave"},
      {"\x1A\x45\xDF\xA3\x01\0"sv, "video/webm"},
      {"0123456789012345678901234567890123LP\0"sv, "application/vnd.ms-fontobject"},
      {"\0\x01\0\0\0\x0F"sv, "font/ttf"},
      {"OTTO\0\x0A"sv, "font/otf"},
      {"ttcf\0\x01"sv, "font/collection"},
      {"wOFF\0\x01"sv, "font/woff"},
      {"wOF2\0\x01"sv, "font/woff2"},
      {"\x1F\x8B\x08\0"sv, "application/x-gzip"},
      {"PK\x03\x04\x14\0"sv, "application/zip"},
      {"Rar!\x1A\x07\0\xCF"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\0\x33"sv, "application/x-rar-compressed"},
      {"\0asm\x01\0\0\0"sv, "application/wasm"},
      {"echo hello\r\n\x1B[0m\f", kText},
      {"\x7F"
       "ELF\x02\x01"sv,
       kBinary},
  });
}

// A signature matches only when the data holds all of its bytes, with each byte as given.
TEST(Sniff, SignaturesNeedTheirFullLengthAndExactBytes) {
  expect_types({
      {"\xFE\xFF"
       "a",
       kText},                  // needs two more bytes of any value
      {"\xEF\xBB\xBF", kText},  // needs one more byte
      {"gif89a,", kText},       // plain rows compare letters exactly
      {"RIFF\x10\0\0\0WEBPVX"sv, kBinary},
      {"\x1F\x8B\x09\0"sv, kBinary},
      {"0123456789012345678901234567890123L"sv, kText},
  });
}

// The pattern's letters match in any case, and the pattern must be followed by a space or '>'.
TEST(Sniff, HtmlRule) {
  expect_types({
      {"<html>", kHtml},
      {"<HtMl ", kHtml},
      {"<p class=x>", kHtml},
      {"<a>", kHtml},
      {"<h1>T", kHtml},
      {"<br>", kHtml},
      {"<!-- x -->", kHtml},
      {"<!-->", kHtml},
      {"<!doctype html>", kHtml},
      {"<html", kText},    // no byte after the pattern
      {"<htmlx>", kText},  // a letter follows
      {"<BR/>", kText},    // a slash follows
      {"<!--x", kText},
      {"<pre>", kText},
      {"<html\t>", kText},   // only space or '>' ends the pattern
      {"<H\x11>", kBinary},  // only letters are compared without case
  });
}

// Only the HTML and XML rows skip the leading space, tab, line feed, form feed and carriage
// return.
TEST(Sniff, LeadingWhitespace) {
  expect_types({
      {"  <html>", kHtml},
      {"\t\n\f\r <html>", kHtml},
      {" \n<?xml ", "text/xml; charset=utf-8"},
      {" <?XML ", kText},     // the xml row is exact
      {" %PDF-1.4", kText},   // other rows start at byte 0
      {"\v<html>", kBinary},  // 0x0B is not leading whitespace, and not text
      {"\x1C<html>", kBinary},
      {"\0\0 <html>"sv, kBinary},
      {"   ", kText},
      {"", kText},
  });
}

// Builds an ftyp box: a 4-byte box size, then "ftyp", then the rest. mp4(16, 8 bytes) is 4 + 4 + 8
// = 16 bytes, so the size matches the data.
std::string mp4(std::uint32_t box, std::string_view rest) {
  std::string s;
  // Shifts of 24, 16, 8 and 0 write the size most significant byte first; 16 becomes 00 00 00 10.
  for (int shift = 24; shift >= 0; shift -= 8)
    s.push_back(static_cast<char>((box >> shift) & 0xFF));
  s += "ftyp";
  s += rest;
  return s;
}

// These cases hold std::string, not views, because mp4 builds each input at run time.
TEST(Sniff, Mp4Rule) {
  struct {
    std::string data;
    std::string_view type;
  } cases[] = {
      {mp4(16, "mp42\0\0\0\0"sv), "video/mp4"},          // major brand
      {mp4(24, "isom\0\0\0\0iso2mp41"sv), "video/mp4"},  // compatible brand
      {mp4(24, "isom\0\0\0\0iso2mp41"sv) + "trailer", "video/mp4"},
      {mp4(16, "isommp4\0"sv), kBinary},                           // offset 12 is skipped
      {mp4(16, "isom\0\0\0\0"sv) + "mp41", kBinary},               // brand past the box
      {mp4(28, "isom\0\0\0\0iso2mp41"sv), kBinary},                // box larger than the data
      {mp4(18, "mp42\0\0\0\0\0\0"sv), kBinary},                    // box not a multiple of 4
      {mp4(16, "mp42\0\0\0\0"sv).replace(4, 4, "ftip"), kBinary},  // not an ftyp box
      // The box is measured against the first 512 bytes only.
      {mp4(516, "mp42" + std::string(600, '\0')), kBinary},
      {mp4(508, "isom" + std::string(600, '\0')).replace(500, 3, "mp4"), "video/mp4"},
  };
  // The input must be std::string, so it can be printed directly.
  for (const auto& c : cases)
    EXPECT_EQ(sniff_content_type(c.data), c.type) << testing::PrintToString(c.data);
}

// Every byte value is tried. A byte must sniff as binary exactly when binary_bytes lists it, and
// as text otherwise.
TEST(Sniff, TextRuleBytes) {
  // Each byte is tried both deep inside long data and at the end of short data.
  const std::string_view binary_bytes =
      "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x0B\x0E\x0F\x10\x11\x12\x13\x14\x15\x16"
      "\x17\x18\x19\x1A\x1C\x1D\x1E\x1F"sv;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool binary = binary_bytes.find(c) != std::string_view::npos;
    // Offset 100 of 200 'a' bytes puts the byte in the middle, with no pattern or signature around
    // it.
    std::string long_data(200, 'a');
    long_data[100] = c;
    std::string short_data = "ab";
    short_data += c;
    EXPECT_EQ(sniff_content_type(long_data), binary ? kBinary : kText) << "byte " << b;
    EXPECT_EQ(sniff_content_type(short_data), binary ? kBinary : kText) << "byte " << b;
  }
}

// Offsets 0 to 511 are the first 512 bytes. A NUL at 511 makes the data binary, but at 512 it lies
// outside the window, so the data is still text.
TEST(Sniff, LooksAtTheFirst512BytesOnly) {
  std::string data(600, 'a');
  data[511] = '\0';
  EXPECT_EQ(sniff_content_type(data), kBinary);
  data[511] = 'a';
  data[512] = '\0';
  EXPECT_EQ(sniff_content_type(data), kText);
}

}  // namespace
}  // namespace http
