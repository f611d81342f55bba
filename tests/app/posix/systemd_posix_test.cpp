// What systemd hands a service and what the service tells it: the count of
// sockets handed over and the notification datagram.

#include "app/posix/systemd_posix.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "io/posix/unique_fd.h"
#include "support/files.h"

namespace {

TEST(SystemdHandedOver, CountsOnlyWhatWasMeantForThisProcess) {
  struct Case {
    const char* pid;
    const char* fds;
    int expected;
  };
  const Case cases[] = {
      {"4242", "1", 1},     {"4242", "3", 3},  {nullptr, nullptr, 0},  // started by hand
      {nullptr, "1", 0},  // no pid: not known to be ours
      {"4243", "1", 0},   // inherited from a parent that was activated
      {"4242", nullptr, 0}, {"4242", "0", 0},  {"4242", "", 0},
      {"", "1", 0},         {"4242", "-1", 0}, {"4242", "1x", 0},
      {"4242x", "1", 0},    {" 4242", "1", 0}, {"4242", "99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pid ? c.pid : "(none)") + " / " + (c.fds ? c.fds : "(none)"));
    EXPECT_EQ(app::systemd::handed_over(c.pid, c.fds, 4242), c.expected);
  }
}

// A datagram socket where the notifications arrive, as systemd's.
class NotifyReceiver {
 public:
  // `name`: a path, or an abstract name written with '@'.
  explicit NotifyReceiver(const std::string& name)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    if (name[0] == '@') a.sun_path[0] = '\0';
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
  }
  bool bound() const { return bound_; }
  // The next datagram, or "" when none comes.
  std::string next() const {
    timeval wait{5, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buf[256];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  http::UniqueFd fd_;
  bool bound_ = false;
};

TEST(SystemdNotify, SendsEachStateAsOneDatagramToAPathOrAnAbstractName) {
  test_support::TempFolder dir;
  const std::string path = dir / "notify";
  const std::string abstract = "@script-server-test-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    NotifyReceiver receiver(name);
    ASSERT_TRUE(receiver.bound());
    EXPECT_TRUE(app::systemd::notify(name.c_str(), "READY=1"));
    EXPECT_TRUE(app::systemd::notify(name.c_str(), "STOPPING=1"));
    EXPECT_EQ(receiver.next(), "READY=1");
    EXPECT_EQ(receiver.next(), "STOPPING=1");
  }
}

TEST(SystemdNotify, NamesItCannotUseAreNotSentTo) {
  test_support::TempFolder dir;
  const std::string nobody = dir / "nobody-listens";
  for (const char* name : {static_cast<const char*>(nullptr), "", "@", "relative/path",
                           "vsock:2:1234", nobody.c_str()}) {
    SCOPED_TRACE(name ? name : "(none)");
    EXPECT_FALSE(app::systemd::notify(name, "READY=1"));
  }
  const std::string too_long = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  EXPECT_FALSE(app::systemd::notify(too_long.c_str(), "READY=1"));
}

}  // namespace
