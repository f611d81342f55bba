// Micro-benchmarks of the per-request helpers.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/http_date.h"
#include "serving/path.h"
#include "serving/ranges.h"
#include "serving/sniff.h"

namespace {

void BM_FormatHttpDateUncached(benchmark::State& state) {
  std::int64_t t = 1765843200;
  for (auto _ : state) {
    char out[http::kHttpDateLength];
    http::format_http_date(t++, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FormatHttpDateUncached);

void BM_FormatHttpDateCached(benchmark::State& state) {
  http::DateText dates;
  for (auto _ : state) benchmark::DoNotOptimize(dates.now());
}
BENCHMARK(BM_FormatHttpDateCached);

void BM_ParseHttpDate(benchmark::State& state) {
  const std::string forms[] = {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                               "Sun Nov  6 08:49:37 1994"};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(http::parse_http_date(forms[i++ % 3]));
}
BENCHMARK(BM_ParseHttpDate);

void BM_SniffText512(benchmark::State& state) {
  std::string data;
  while (data.size() < 512) data += "function f(a, b) { return a + b; }\n";
  data.resize(512);
  for (auto _ : state) benchmark::DoNotOptimize(http::sniff_content_type(data));
}
BENCHMARK(BM_SniffText512);

void BM_CleanPath(benchmark::State& state) {
  const std::string paths[] = {"/scripts/app.js", "/scripts//a/./b/../c.js", "/scripts/"};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(http::clean_path(paths[i++ % 3]));
}
BENCHMARK(BM_CleanPath);

// A Range value read as a file response reads it: one pass with the
// content type, which also gives a multipart body's length, and for a single
// range its Content-Range text. No list of ranges is made.
void BM_SummarizeByteRanges(benchmark::State& state) {
  constexpr std::int64_t kSize = 16 << 20;
  constexpr std::string_view kType = "text/javascript; charset=utf-8";
  for (auto _ : state) {
    const http::RangeSummary one = http::summarize_byte_ranges("bytes=0-1023", kSize, kType);
    char text[http::kContentRangeChars];
    benchmark::DoNotOptimize(http::format_content_range(one.first, kSize, text));
    benchmark::DoNotOptimize(
        http::summarize_byte_ranges("bytes=0-4, 10-14, -500", kSize, kType).multipart_length);
  }
}
BENCHMARK(BM_SummarizeByteRanges);

}  // namespace
