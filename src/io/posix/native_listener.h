#pragma once

// The listener's handle on POSIX hosts: a descriptor.

#include "io/posix/unique_fd.h"

namespace http::net {

using ListenSocket = UniqueFd;

// Connections are taken when the listener is ready; nothing is asked for in
// advance.
inline constexpr bool kAcceptsPosted = false;

}  // namespace http::net
