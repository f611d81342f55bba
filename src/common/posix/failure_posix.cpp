#include "common/failure.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

namespace common {

std::string current_trace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string out;
  // Taken when memory may have run out: what fits is the trace.
  try {
    const std::unique_ptr<char*, void (*)(void*)> names(::backtrace_symbols(frames, n), std::free);
    if (names) {
      for (int i = 0; i < n; ++i) {
        out.append(names.get()[i]);
        out.push_back('\n');
      }
      return out;
    }
    // No memory for the symbol names: the addresses still say where.
    for (int i = 0; i < n; ++i) {
      char line[32];
      const int len = std::snprintf(line, sizeof line, "%p\n", frames[i]);
      if (len > 0) out.append(line, static_cast<std::size_t>(len));
    }
  } catch (const std::bad_alloc&) {
  }
  return out;
}

void prepare_traces() {
  // The first backtrace() loads the unwinder; later ones allocate nothing.
  void* frame[1];
  ::backtrace(frame, 1);
}

}  // namespace common
