#pragma once

// The host's handle of an open file on POSIX hosts: a descriptor.

#include <cerrno>

namespace common {

using NativeFile = int;

// An open that failed for want of descriptors or memory, which a close may
// mend, rather than for anything about the file.
inline bool lacks_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM;
}

}  // namespace common
