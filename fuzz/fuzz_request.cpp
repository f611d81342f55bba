// Feeds arbitrary bytes to the request reader as one connection would bring
// them: heads one after another, each body read to its end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../tests/support/scripted_source.h"
#include "protocol/conn_reader.h"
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
  test_support::ScriptedSource source(pieces(data, size));
  http::ConnReader reader(source);
  http::Request req;
  std::string previous;
  char buf[1024];
  for (;;) {
    http::ReadResult r = http::read_request(reader, previous, req);
    if (r.status == http::ReadStatus::rejected) {
      check(r.code == 400 || r.code == 505);
      check(!r.reason.empty());
    }
    if (r.status != http::ReadStatus::ok) break;

    check(http::is_token(req.method));
    check(req.proto.size() == 8);
    check(req.content_length >= -1);
    check(!req.header.has("Host"));
    check(!req.header.has("Transfer-Encoding"));
    std::int64_t total = 0;
    long n;
    while ((n = req.body.read(buf, sizeof buf)) > 0) {
      check(static_cast<std::size_t>(n) <= sizeof buf);
      total += n;
    }
    if (n < 0) break;
    check(req.body.at_end());
    if (req.content_length >= 0) check(total == req.content_length);

    previous = req.method;
    if (!reader.wait_for(4)) break;
  }
  return 0;
}
