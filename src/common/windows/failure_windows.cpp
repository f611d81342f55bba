#include <windows.h>

#include <cstdio>
#include <new>

#include "common/failure.h"

namespace common {

std::string current_trace() {
  void* frames[64];
  const USHORT n = ::CaptureStackBackTrace(0, 64, frames, nullptr);
  // Addresses only: symbol names would need the debug help library, which
  // a static program does not ship.
  std::string out;
  // Taken when memory may have run out: what fits is the trace.
  try {
    for (USHORT i = 0; i < n; ++i) {
      char line[32];
      const int len = std::snprintf(line, sizeof line, "%p\n", frames[i]);
      if (len > 0) out.append(line, static_cast<std::size_t>(len));
    }
  } catch (const std::bad_alloc&) {
  }
  return out;
}

void prepare_traces() {
  // CaptureStackBackTrace loads nothing on first use.
}

}  // namespace common
