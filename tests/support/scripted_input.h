#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "protocol/request_parser.h"

namespace test_support {

enum class Ending { end, failure };

// Plays a fixed script into a RequestReader the way reads of a connection
// would: each run comes from one read (split only when the reader offers less
// room), then the end of input or a read failure.
class ScriptedInput {
 public:
  explicit ScriptedInput(std::vector<std::string> runs, Ending ending = Ending::end)
      : runs_(std::move(runs)), ending_(ending) {}

  // One read: true when it delivered bytes or the end; false once nothing
  // more can come.
  bool read_into(http::RequestReader& reader) {
    while (run_ < runs_.size() && offset_ == runs_[run_].size()) {
      ++run_;
      offset_ = 0;
    }
    if (run_ == runs_.size()) {
      if (reader.input_ended()) return false;
      reader.end_input(ending_ == Ending::failure);
      return true;
    }
    std::span<char> space = reader.read_space();
    if (space.empty()) return false;
    const std::string& r = runs_[run_];
    const std::size_t n = std::min(space.size(), r.size() - offset_);
    std::memcpy(space.data(), r.data() + offset_, n);
    reader.commit(n);
    offset_ += n;
    ++reads_;
    return true;
  }

  // Reads that delivered bytes so far.
  std::size_t reads() const { return reads_; }

 private:
  std::vector<std::string> runs_;
  Ending ending_;
  std::size_t run_ = 0;
  std::size_t offset_ = 0;
  std::size_t reads_ = 0;
};

}  // namespace test_support
