#pragma once

// Handler failures: raised by the server's own checks, caught by the
// connection, logged with the call stack of the point where they arose.

#include <exception>
#include <string>

namespace common {

// The call stack of the caller, one frame a line.
std::string current_trace();

// Loads what current_trace() needs, so that a trace taken under memory
// pressure does not have to load anything.
void prepare_traces();

// A failure raised by the server itself; it carries the call stack of the
// point where it was raised.
class HandlerFailure : public std::exception {
 public:
  explicit HandlerFailure(std::string what) : what_(std::move(what)), trace_(current_trace()) {}
  const char* what() const noexcept override { return what_.c_str(); }
  const std::string& trace() const { return trace_; }

 private:
  std::string what_;
  std::string trace_;
};

}  // namespace common
