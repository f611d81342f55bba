// Run by systemd: on a listening socket it hands over, telling it when
// serving has begun and when it ends, and ending in order on SIGTERM. A
// program started by hand sees none of this: no variable, no signal handling.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "app/posix/systemd_posix.h"
#include "app/service.h"
#include "app/startup.h"
#include "io/posix/adopted_listener.h"
#include "io/posix/unique_fd.h"

namespace app {
namespace {

// Takes the one listening socket systemd handed over.
http::ListenResult handed_over_listener(int count) {
  if (count != 1) {
    // Left open: they are systemd's to close with the process.
    http::ListenResult r;
    r.error = "listen tcp " + std::string(kListenAddress) + ": " + std::to_string(count) +
              " sockets handed over, where one listener is served";
    return r;
  }
  return http::adopt_listener(systemd::kFirstHandedOver, kListenAddress);
}

// SIGTERM, systemd's stop, read from a descriptor by a thread of its own,
// which calls `on_term` for each. It is blocked first, before any other
// thread starts, so that every thread inherits the block. The thread ends
// with this object.
class TermWatch {
 public:
  explicit TermWatch(std::function<void()> on_term) : on_term_(std::move(on_term)) {
    sigemptyset(&term_);
    sigaddset(&term_, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term_, nullptr);
    signals_.reset(::signalfd(-1, &term_, SFD_CLOEXEC));
    ended_.reset(::eventfd(0, EFD_CLOEXEC));
    if (signals_.valid() && ended_.valid())
      thread_ = std::thread([this] { watch(); });
    else
      // Nothing to read it with: SIGTERM keeps the host's default.
      ::pthread_sigmask(SIG_UNBLOCK, &term_, nullptr);
  }
  ~TermWatch() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    // Adding 1 to a fresh counter cannot fail.
    [[maybe_unused]] const ssize_t woken = ::write(ended_.get(), &one, sizeof one);
    thread_.join();
  }
  TermWatch(const TermWatch&) = delete;
  TermWatch& operator=(const TermWatch&) = delete;

 private:
  void watch() {
    pollfd watched[2] = {{signals_.get(), POLLIN, 0}, {ended_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((watched[1].revents & POLLIN) != 0) return;
      signalfd_siginfo info{};
      if ((watched[0].revents & POLLIN) != 0 &&
          ::read(signals_.get(), &info, sizeof info) == sizeof info)
        on_term_();
    }
  }

  std::function<void()> on_term_;
  sigset_t term_{};
  http::UniqueFd signals_;
  http::UniqueFd ended_;
  std::thread thread_;
};

}  // namespace

std::optional<int> run_as_service() {
  const int handed =
      systemd::handed_over(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), ::getpid());
  const char* notify_socket = std::getenv("NOTIFY_SOCKET");
  if (handed == 0 && notify_socket == nullptr) return std::nullopt;
  const std::string notify_to = notify_socket != nullptr ? notify_socket : "";
  // Meant for this process alone, not for any it might start.
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES", "NOTIFY_SOCKET"})
    ::unsetenv(name);
  auto tell = [&notify_to](std::string_view state) {
    if (!notify_to.empty()) systemd::notify(notify_to.c_str(), state);
  };

  http::ServingStop stop;
  const TermWatch term([&stop, &tell] {
    if (stop.requested()) return;
    tell("STOPPING=1");
    stop.request(kStopGrace);
  });

  const int status = run_managed(
      [handed] { return handed > 0 ? handed_over_listener(handed) : http::open_listener(kPort); },
      stop, [&tell] { tell("READY=1"); });
  if (!stop.requested()) tell("STOPPING=1");
  return status;
}

}  // namespace app
