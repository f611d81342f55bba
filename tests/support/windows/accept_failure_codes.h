#pragma once

// The codes a completed accept can give that the listener tells apart, and
// a few it does not (io/windows/listener_windows.cpp).

#include <winsock2.h>  // and <windows.h>, after it

namespace test_support {

inline constexpr int kAcceptFailureCodes[] = {
    // Waited out.
    WSAEMFILE, WSAENOBUFS, ERROR_TOO_MANY_OPEN_FILES, ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY,
    ERROR_NO_SYSTEM_RESOURCES,
    // The pending connection failed.
    ERROR_NETNAME_DELETED, WSAECONNRESET,
    // The listener itself.
    ERROR_OPERATION_ABORTED, WSAEINVAL, WSAENOTSOCK};

}  // namespace test_support
