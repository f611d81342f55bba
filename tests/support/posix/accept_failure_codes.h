#pragma once

// The codes a failed accept(2) can give that the listener tells apart, and
// a few it does not (io/posix/listener_posix.cpp). EAGAIN is not among
// them: it only says that nothing is pending.

#include <cerrno>

namespace test_support {

inline constexpr int kAcceptFailureCodes[] = {
    // Waited out.
    EINTR, EMFILE, ENFILE, ENOBUFS, ENOMEM, ETIMEDOUT,
    // The pending connection failed.
    ECONNABORTED, ECONNRESET, EPROTO, ENETDOWN, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH,
    EOPNOTSUPP, ENETUNREACH,
    // The listener itself.
    EBADF, EINVAL, ENOTSOCK, EFAULT};

}  // namespace test_support
