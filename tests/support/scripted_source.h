#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "protocol/conn_reader.h"

namespace test_support {

// A ByteSource that plays back a fixed script: each run is returned by one
// read_some (split only when the caller's buffer is smaller), then the end of
// input or a read failure.
class ScriptedSource : public http::ByteSource {
 public:
  enum class Ending { end, failure };

  explicit ScriptedSource(std::vector<std::string> runs, Ending ending = Ending::end)
      : runs_(std::move(runs)), ending_(ending) {}

  long read_some(char* buf, std::size_t cap) override {
    ++calls_;
    while (run_ < runs_.size() && offset_ == runs_[run_].size()) {
      ++run_;
      offset_ = 0;
    }
    if (run_ == runs_.size()) return ending_ == Ending::end ? 0 : -1;
    const std::string& r = runs_[run_];
    std::size_t n = std::min(cap, r.size() - offset_);
    std::memcpy(buf, r.data() + offset_, n);
    offset_ += n;
    delivered_ += n;
    return static_cast<long>(n);
  }

  // read_some calls so far, and the bytes they delivered.
  std::size_t calls() const { return calls_; }
  std::size_t delivered() const { return delivered_; }

 private:
  std::vector<std::string> runs_;
  Ending ending_;
  std::size_t run_ = 0;
  std::size_t offset_ = 0;
  std::size_t calls_ = 0;
  std::size_t delivered_ = 0;
};

}  // namespace test_support
