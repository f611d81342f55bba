#pragma once

// The host's handle of an open file on Windows: a HANDLE, kept without
// <windows.h> so that the headers that name it stay light.

namespace common {

using NativeFile = void*;

}  // namespace common
