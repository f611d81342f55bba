#pragma once

// The host's handle of an open file on Windows: a HANDLE, kept without
// <windows.h> so that the headers that name it stay light.

namespace common {

using NativeFile = void*;

// An open that failed for want of handles or memory, which a close may mend,
// rather than for anything about the file: ERROR_TOO_MANY_OPEN_FILES,
// ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY, ERROR_NO_SYSTEM_RESOURCES.
inline bool lacks_resources(int error) {
  return error == 4 || error == 8 || error == 14 || error == 1450;
}

}  // namespace common
