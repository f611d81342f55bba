#pragma once

// What systemd tells a service it starts, and what the service tells it
// back: listening sockets handed over (LISTEN_PID, LISTEN_FDS, from
// descriptor 3 on) and state notifications on the datagram socket named by
// NOTIFY_SOCKET. Both are small, documented as stable, and written here with
// the host's own calls.

#include <sys/types.h>

#include <string_view>

namespace app::systemd {

// The first descriptor handed over.
inline constexpr int kFirstHandedOver = 3;

// How many descriptors were handed over to the process `self`, by the
// values of LISTEN_PID and LISTEN_FDS (either may be absent: nullptr); 0
// when none were, or when they were meant for another process.
int handed_over(const char* listen_pid, const char* listen_fds, pid_t self);

// Sends `state` ("READY=1", "STOPPING=1") to the socket that NOTIFY_SOCKET's
// value names: a path, or an abstract name written with a leading '@'.
// Whether it was sent.
bool notify(const char* notify_socket, std::string_view state);

}  // namespace app::systemd
