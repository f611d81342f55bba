/*
 * Reads how many sockets systemd handed over and sends it state datagrams. handed_over takes
 * LISTEN_FDS only when LISTEN_PID equals this process's id, with malformed text read as none;
 * notify sends one datagram per call on a socket of its own.
 */
#include "app/posix/systemd_posix.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstring>

#include "io/posix/unique_fd.h"

namespace app::systemd {
namespace {

// A whole decimal number that fits, or -1.
long long whole_number(const char* text) {
  if (text == nullptr || *text == '\0') return -1;
  long long value = -1;
  const char* end = text + std::strlen(text);
  const auto [rest, error] = std::from_chars(text, end, value);
  // Trailing text, as in "12x", leaves rest short of end, and a leading minus parses but fails
  // value >= 0: both give -1.
  return error == std::errc() && rest == end && value >= 0 ? value : -1;
}

}  // namespace

int handed_over(const char* listen_pid, const char* listen_fds, pid_t self) {
  // An absent or malformed LISTEN_PID gives -1, which no process id equals.
  if (whole_number(listen_pid) != self) return 0;
  const long long count = whole_number(listen_fds);
  // More than a process can have open is not a count.
  return count > 0 && count < 1 << 20 ? static_cast<int>(count) : 0;
}

bool notify(const char* notify_socket, std::string_view state) {
  if (notify_socket == nullptr) return false;
  const std::string_view name(notify_socket);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path, or an abstract name: '@' stands for its leading NUL.
  if (name.size() < 2 || name.size() > sizeof address.sun_path ||
      (name[0] != '/' && name[0] != '@'))
    return false;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  // Only the name's bytes count, with no trailing NUL, so "@x" becomes a NUL then x, with a length
  // of the offset plus 2.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  const http::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  const ssize_t sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace app::systemd
