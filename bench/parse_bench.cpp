#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "../tests/support/scripted_input.h"
#include "protocol/request.h"
#include "protocol/request_parser.h"

namespace {

// A typical browser GET for a script: eight fields, about 400 bytes.
constexpr std::string_view kHead =
    "GET /scripts/app.js?v=20240115 HTTP/1.1\r\n"
    "Host: localhost:18123\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\r\n"
    "Accept: text/javascript, application/javascript, */*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: http://localhost:18123/index.html\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=8f2c1e9a7b3d4c5e6f708192a3b4c5d6; theme=dark\r\n"
    "\r\n";

// Back-to-back copies of the head, as a client pipelining them would send,
// fed to the reader a block at a time.
class RepeatingInput {
 public:
  RepeatingInput() {
    while (stream_.size() < 64 * 1024) stream_.append(kHead);
  }
  void read_into(http::RequestReader& reader) {
    std::span<char> space = reader.read_space();
    std::size_t n = std::min(space.size(), stream_.size() - pos_);
    std::memcpy(space.data(), stream_.data() + pos_, n);
    reader.commit(n);
    pos_ += n;
    // Wrap only at a head boundary so the byte stream stays well formed.
    if (pos_ == stream_.size()) pos_ = 0;
  }

 private:
  std::string stream_;
  std::size_t pos_ = 0;
};

void BM_ParseBrowserGet(benchmark::State& state) {
  RepeatingInput input;
  http::RequestReader reader;
  http::Request req;
  for (auto _ : state) {
    http::ReadResult r;
    while ((r = reader.read_head(false, req)).status == http::ReadStatus::need_more)
      input.read_into(reader);
    if (r.status != http::ReadStatus::ok) {
      state.SkipWithError("head not accepted");
      break;
    }
    benchmark::DoNotOptimize(req.header.get(http::KnownField::connection));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kHead.size()));
}
BENCHMARK(BM_ParseBrowserGet);

// Reads `head` whole from a fresh reader per iteration and looks up `probe`,
// as a handler would.
void parse_whole_head(benchmark::State& state, const std::string& head, http::KnownField probe) {
  for (auto _ : state) {
    test_support::ScriptedInput input({head});
    http::RequestReader reader;
    http::Request req;
    http::ReadResult r;
    while ((r = reader.read_head(false, req)).status == http::ReadStatus::need_more)
      input.read_into(reader);
    if (r.status != http::ReadStatus::ok) {
      state.SkipWithError("head not accepted");
      break;
    }
    benchmark::DoNotOptimize(req.header.get(probe));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(head.size()));
}

// A hostile head: close to 1 MiB of tiny fields with distinct names that
// arrive in descending order. Must stay far from quadratic.
void BM_ParseManyDistinctFields(benchmark::State& state) {
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int k = 999999; head.size() < 1040000; --k) {
    head.push_back('x');
    head.append(std::to_string(k));
    head.append(":\n");
  }
  head += "\r\n";
  parse_whole_head(state, head, http::KnownField::range);
}
BENCHMARK(BM_ParseManyDistinctFields)->Unit(benchmark::kMillisecond);

// A hostile head of the smallest field lines ("a:" CR LF) up to 1 MiB.
void BM_ParseManySmallFields(benchmark::State& state) {
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
  const std::string_view names = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (std::size_t i = 0; head.size() < 1040000; ++i) {
    head.push_back(names[i % names.size()]);
    head.append(":\r\n");
  }
  head += "\r\n";
  parse_whole_head(state, head, http::KnownField::range);
}
BENCHMARK(BM_ParseManySmallFields)->Unit(benchmark::kMillisecond);

}  // namespace
