// Feeds arbitrary bytes to the request reader as one connection would bring
// them: heads one after another, each body read to its end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../tests/support/request_fields.h"
#include "../tests/support/scripted_input.h"
#include "protocol/request.h"
#include "protocol/request_parser.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The piece sizes come from the last two bytes, which are also part of the
// stream: the seeds stay plain HTTP and the fuzzer still varies how the
// bytes arrive.
std::vector<std::string> pieces(const std::uint8_t* data, std::size_t size) {
  std::size_t a = size >= 1 ? data[size - 1] % 97 + 1 : 1;
  std::size_t b = size >= 2 ? data[size - 2] % 11 + 1 : 1;
  std::vector<std::string> runs;
  const char* p = reinterpret_cast<const char*>(data);
  for (std::size_t at = 0, i = 0; at < size; ++i) {
    std::size_t n = std::min(i % 2 == 0 ? a : b, size - at);
    runs.emplace_back(p + at, n);
    at += n;
  }
  return runs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test_support::ScriptedInput input(pieces(data, size));
  http::RequestReader reader;
  http::Request req;
  bool after_post = false;
  for (;;) {
    http::ReadResult r;
    while ((r = reader.read_head(after_post, req)).status == http::ReadStatus::need_more)
      check(input.read_into(reader));
    if (r.status == http::ReadStatus::rejected) {
      check(r.code == 400 || r.code == 505);
      check(!r.reason.empty());
    }
    if (r.status != http::ReadStatus::ok) break;

    check(http::is_token(req.method));
    check(req.proto.size() == 8);
    check(req.content_length >= -1);
    check(test_support::field_values(req.header, "Host").empty());
    check(test_support::field_values(req.header, "Transfer-Encoding").empty());
    check(test_support::known_fields_mismatch(req.header).empty());
    std::int64_t total = 0;
    bool failed = false;
    for (;;) {
      http::BodyDecoder::Step step = reader.decode_body(req.body.decoder);
      if (step.status == http::BodyDecoder::Status::data) {
        total += static_cast<std::int64_t>(step.data.size());
      } else if (step.status == http::BodyDecoder::Status::need_more) {
        check(input.read_into(reader));
      } else {
        failed = step.status == http::BodyDecoder::Status::failed;
        break;
      }
    }
    if (failed) break;
    check(req.body.at_end());
    if (req.content_length >= 0) check(total == req.content_length);

    after_post = req.method == "POST";
    // A kept connection reads its next request once 4 bytes have come.
    while (reader.buffered() < 4 && input.read_into(reader)) {
    }
    if (reader.buffered() < 4) break;
  }
  return 0;
}
