#pragma once

// The host's handle of an open file on POSIX hosts: a descriptor.

namespace common {

using NativeFile = int;

}  // namespace common
