/*
 * Drives the request body decoder through a RequestReader fed by scripted reads, checking for
 * fixed-length and chunked framing what data comes out, whether it fails, and which bytes are left
 * for the next request. Each stream is also decoded split in two at every offset, and the result
 * must not change. Further tests bound the overhead of chunk size lines and the size of the
 * trailer. The last test covers RequestBody's count of unread declared bytes, and its close and
 * reset.
 */
#include "protocol/body_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "protocol/request.h"
#include "protocol/request_parser.h"
#include "support/scripted_input.h"

namespace {

using http::BodyDecoder;
using http::RequestBody;
using http::RequestReader;
using test_support::Ending;
using test_support::ScriptedInput;

// The outcome of one decode; the defaulted equality lets a split run be compared with the whole
// run in one step.
struct Drained {
  std::string data;
  bool failed = false;
  std::string left;  // bytes of the connection after the body

  bool operator==(const Drained&) const = default;
};

enum class Framing { fixed, chunked };

// Decodes a body to its end (or failure) from `runs`, each arriving as one
// read of the connection.
Drained drain(std::vector<std::string> runs, Framing framing, std::int64_t length = 0) {
  ScriptedInput input(std::move(runs));
  RequestReader reader;
  BodyDecoder decoder;
  if (framing == Framing::fixed)
    decoder.reset_fixed(length);
  else
    decoder.reset_chunked();
  Drained d;
  // Data steps accumulate, need_more pulls the next scripted read, and any other status ends the
  // loop; a read_into that returns false also ends it.
  for (;;) {
    BodyDecoder::Step step = reader.decode_body(decoder);
    if (step.status == BodyDecoder::Status::data) {
      d.data.append(step.data);
    } else if (step.status == BodyDecoder::Status::need_more) {
      if (!input.read_into(reader)) break;
    } else {
      break;
    }
  }
  d.failed = decoder.failed();
  // Once the loop ends the decoder must be either done or failed, never still waiting.
  EXPECT_EQ(decoder.done(), !d.failed);
  if (d.failed) {
    // A second decode_body after a failure must report failed again.
    EXPECT_EQ(reader.decode_body(decoder).status, BodyDecoder::Status::failed)
        << "failure must stick";
  }
  // Draining the remaining scripted reads makes `left` hold every byte after the body, not only
  // the bytes already buffered.
  while (input.read_into(reader)) {
  }
  d.left = reader.unread();
  return d;
}

// The whole stream at once, then split in two at every offset: same result.
Drained drain_every_split(const std::string& raw, Framing framing, std::int64_t length = 0) {
  Drained whole = drain({raw}, framing, length);
  // For "abc" this tries {"a","bc"} and {"ab","c"}; an empty or one-byte stream has no split and
  // only the whole run counts.
  for (std::size_t k = 1; k < raw.size(); ++k) {
    Drained split = drain({raw.substr(0, k), raw.substr(k)}, framing, length);
    // Stopping at the first mismatch keeps the report to one failure per case.
    if (!(split == whole)) {
      ADD_FAILURE() << "split at " << k << ": '" << split.data << "' failed " << split.failed
                    << " vs '" << whole.data << "' failed " << whole.failed;
      break;
    }
  }
  return whole;
}

TEST(RequestBody, FixedLength) {
  struct Case {
    std::string raw;
    std::int64_t length;
    std::string data;
    bool failed;
    std::string left;
  };
  // With length 10 and "abc", the stream ends seven bytes short, so the body fails; with length 0
  // nothing is consumed and all of "abc" is left.
  const std::vector<Case> cases = {
      {"hello world", 5, "hello", false, " world"},
      {"hello", 5, "hello", false, ""},
      {"0123456789abcdefghij", 20, "0123456789abcdefghij", false, ""},
      {"abc", 10, "abc", true, ""},  // the connection ends early
      {"", 1, "", true, ""},
      {"abc", 0, "", false, "abc"},  // no body at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw + " / " + std::to_string(c.length));
    Drained d = drain_every_split(c.raw, Framing::fixed, c.length);
    EXPECT_EQ(d.data, c.data);
    EXPECT_EQ(d.failed, c.failed);
    EXPECT_EQ(d.left, c.left);
  }
}

TEST(RequestBody, ReadFailureOfTheConnectionFailsTheBody) {
  // Ending::failure makes the script end in a read error rather than a clean end.
  ScriptedInput input({"ab"}, Ending::failure);
  RequestReader reader;
  BodyDecoder decoder;
  decoder.reset_fixed(4);
  ASSERT_TRUE(input.read_into(reader));
  BodyDecoder::Step step = reader.decode_body(decoder);
  EXPECT_EQ(step.data, "ab");
  EXPECT_EQ(reader.decode_body(decoder).status, BodyDecoder::Status::need_more);
  ASSERT_TRUE(input.read_into(reader));
  // After "ab" of four bytes the decoder needs more, and a failed read fails the body instead of
  // leaving it waiting.
  EXPECT_EQ(reader.decode_body(decoder).status, BodyDecoder::Status::failed);
  EXPECT_TRUE(decoder.failed());
}

// A size line for one data byte, `total` bytes long with its CR LF.
std::string size_line(std::size_t total) {
  // For total 10 this gives "1;" plus six 'e' plus CR LF, 2 + 6 + 2 bytes; total must be at least
  // 4.
  return "1;" + std::string(total - 4, 'e') + "\r\n";
}

TEST(RequestBody, Chunked) {
  struct Case {
    const char* name;
    std::string raw;
    std::string data;  // decoded bytes; for failures, those read before it
    bool failed;
    // `left` is compared only for cases that succeed.
    std::string left = "";
  };
  const std::vector<Case> cases = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", false},
      {"extensions and spaces ignored",
       "5;a=b\r\nhello\r\n6 ; c=\"d;e\"\t\r\n world\r\n0;z\r\n\r\n", "hello world", false},
      {"hex digits either case", "A\r\n0123456789\r\nb\r\nabcdefghijk\r\n0\r\n\r\n",
       "0123456789abcdefghijk", false},
      {"sixteen digits", "0000000000000003\r\nabc\r\n0000000000000000\r\n\r\n", "abc", false},
      {"bare LF size lines and trailer", "3\nabc\r\n0\n\n", "abc", false},
      {"spaces and CRs after the size", "3 \t\r\r\nabc\r\n0\r\n\r\n", "abc", false},
      {"trailer fields are skipped", "3\r\nabc\r\n0\r\nExpires: 0\r\nX-Sum: 1\r\n\r\n", "abc",
       false},
      {"next request stays buffered", "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "x", false,
       "GET / HTTP/1.1\r\n"},
      {"size line of 4095 bytes", size_line(4095) + "x\r\n0\r\n\r\n", "x", false},
      {"size line of 4096 bytes", size_line(4096) + "x\r\n0\r\n\r\n", "", true},
      {"seventeen digits", "00000000000000003\r\nabc\r\n0\r\n\r\n", "", true},
      {"not hex", "5g\r\nhello\r\n0\r\n\r\n", "", true},
      {"empty size", "\r\nhello\r\n0\r\n\r\n", "", true},
      {"space before the size", " 5\r\nhello\r\n0\r\n\r\n", "", true},
      {"sign", "+5\r\nhello\r\n0\r\n\r\n", "", true},
      {"0x prefix", "0x5\r\nhello\r\n0\r\n\r\n", "", true},
      {"extension without a size", ";x\r\nhello\r\n0\r\n\r\n", "", true},
      {"data longer than declared", "3\r\nabcd\r\n0\r\n\r\n", "abc", true},
      {"other bytes instead of CR LF", "3\r\nabcXY0\r\n\r\n", "abc", true},
      {"LF alone after data", "3\r\nabc\n0\r\n\r\n", "abc", true},
      {"nothing after data", "3\r\nabc", "abc", true},
      {"ends inside data", "5\r\nabc", "abc", true},
      {"ends inside a size line", "3\r\nabc\r\n1", "abc", true},
      {"ends before the last chunk", "3\r\nabc\r\n", "abc", true},
      {"ends inside the trailer", "3\r\nabc\r\n0\r\nX: 1\r\n", "abc", true},
      {"ends right after the last chunk", "0\r\n", "", true},
      {"empty stream", "", "", true},
  };
  // The 4095-byte size line passes and the 4096-byte one fails, which places the size-line limit
  // between them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drained d = drain_every_split(c.raw, Framing::chunked);
    EXPECT_EQ(d.data, c.data);
    EXPECT_EQ(d.failed, c.failed);
    if (!c.failed) {
      EXPECT_EQ(d.left, c.left);
    }
  }
}

// Long size lines carrying little data: each one of 4,095 bytes leaves 4,095 + 2 - 16 - 2
// bytes of overhead, so four fit under 16,384 and the fifth does not.
TEST(RequestBody, ChunkOverheadLimit) {
  const std::string line = size_line(4095);
  auto chunks = [&line](int n) {
    std::string raw;
    for (int i = 0; i < n; ++i) raw += line + "x\r\n";
    return raw + "0\r\n\r\n";
  };
  Drained four = drain({chunks(4)}, Framing::chunked);
  EXPECT_FALSE(four.failed);
  EXPECT_EQ(four.data, "xxxx");
  Drained five = drain({chunks(5)}, Framing::chunked);
  EXPECT_TRUE(five.failed);
  EXPECT_EQ(five.data, "xxxx");

  // Data pays for its framing: long lines before big chunks never add up,
  // and neither do many one-byte chunks.
  std::string paid;
  // Each chunk has a 4007-byte size line and 0x1000 = 4096 data bytes; over 50 chunks the lines
  // total far more than 16,384 bytes, yet this does not fail.
  for (int i = 0; i < 50; ++i)
    paid += "1000;" + std::string(4000, 'e') + "\r\n" + std::string(4096, 'd') + "\r\n";
  Drained big = drain({paid + "0\r\n\r\n"}, Framing::chunked, 0);
  EXPECT_FALSE(big.failed);
  EXPECT_EQ(big.data.size(), 50u * 4096);
  std::string tiny;
  // Each one-byte chunk costs 5 bytes of framing for 1 byte of data, 50,000 bytes of framing over
  // 10,000 chunks, and still does not fail.
  for (int i = 0; i < 10000; ++i) tiny += "1\r\nx\r\n";
  Drained small = drain({tiny + "0\r\n\r\n"}, Framing::chunked, 0);
  EXPECT_FALSE(small.failed);
  EXPECT_EQ(small.data.size(), 10000u);
}

TEST(RequestBody, TrailerMustFitOneBlock) {
  auto with_trailer = [](std::size_t trailer_size) {
    // Trailer fields of 100 bytes each, then one shorter one, then the empty line.
    std::string trailer;
    // Each X-Pad line is 7 + 91 + 2 = 100 bytes, and the loop keeps 2 bytes free for the final
    // empty line.
    while (trailer.size() + 100 + 2 <= trailer_size)
      trailer += "X-Pad: " + std::string(91, 'p') + "\r\n";
    // For 4096 the loop stops at 40 lines, 4000 bytes, so rest = 94 and the Y line is exactly 94
    // bytes; 4000 + 94 + 2 = 4096.
    std::size_t rest = trailer_size - 2 - trailer.size();
    if (rest > 0) trailer += "Y:" + std::string(rest - 4, 'q') + "\r\n";
    return "3\r\nabc\r\n0\r\n" + trailer + "\r\n";
  };
  Drained fits = drain({with_trailer(4096)}, Framing::chunked);
  EXPECT_FALSE(fits.failed);
  EXPECT_EQ(fits.data, "abc");
  Drained over = drain({with_trailer(4097)}, Framing::chunked);
  EXPECT_TRUE(over.failed);
  // A trailer that never reaches a line end fails once it is past the limit, rather than waiting
  // for more input.
  Drained far_over = drain({"0\r\n" + std::string(100000, 'x')}, Framing::chunked);
  EXPECT_TRUE(far_over.failed);
}

TEST(RequestBody, CloseAndProgress) {
  ScriptedInput input({"0123", "456789"});
  RequestReader reader;
  RequestBody body;
  body.decoder.reset_fixed(10);
  // unread_declared counts declared bytes the handler has not read yet: 10 here, then 6 after a
  // four-byte read.
  EXPECT_EQ(body.unread_declared(), 10);
  // The connection collects what has come for the handler.
  ASSERT_TRUE(input.read_into(reader));
  BodyDecoder::Step step = reader.decode_body(body.decoder);
  body.collected.append(step.data);
  char buf[4];
  ASSERT_EQ(body.read(buf, sizeof buf), 4);
  EXPECT_EQ(body.unread_declared(), 6);
  // Closing stops further reads but marks the body neither at its end nor failed, and the count of
  // unread declared bytes stays at 6.
  body.close();
  EXPECT_TRUE(body.closed());
  EXPECT_EQ(body.read(buf, sizeof buf), 0);
  EXPECT_FALSE(body.at_end());
  EXPECT_FALSE(body.failed());
  EXPECT_EQ(body.unread_declared(), 6);

  body.reset();
  body.decoder.reset_chunked();
  // A chunked body has no declared length, which shows as -1.
  EXPECT_EQ(body.unread_declared(), -1);
  EXPECT_FALSE(body.closed());

  body.reset();
  // After a reset with no framing chosen, the body has zero declared bytes, is at its end, and
  // reads return 0.
  EXPECT_EQ(body.unread_declared(), 0);
  EXPECT_TRUE(body.at_end());
  EXPECT_EQ(body.read(buf, sizeof buf), 0);
}

}  // namespace
