// A listening socket handed over by whoever started the process (socket
// activation), taken on as the program's own listener.

#include "io/posix/adopted_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/test_client.h"

namespace {

// A socket as a service manager makes it, bound to loopback (and listening
// when it is a stream socket), without close-on-exec.
int listening_socket(int family, int type) {
  const int fd = ::socket(family, type, 0);
  // Zero-initialised, so the port stays 0 and bind gives the socket a free port, which the tests
  // read back through listener_port.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof a;
  }
  ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  // A datagram socket cannot listen, so it is left only bound; the refusal test uses it as a
  // socket of the wrong type.
  if (type == SOCK_STREAM) ::listen(fd, 16);
  return fd;
}

TEST(AdoptListener, TakesOnAListeningTcpSocketAndServesOnIt) {
  const int fd = listening_socket(AF_INET, SOCK_STREAM);
  // The address text only names the listener in error messages: local_address below comes from the
  // socket's own bound address, not from :18123.
  http::ListenResult r = http::adopt_listener(fd, ":18123");
  ASSERT_TRUE(r.listener) << r.error;
  const int port = http::listener_port(*r.listener);
  EXPECT_EQ(r.listener->local_address, "127.0.0.1:" + std::to_string(port));
  // Not passed on to programs it might start.
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // Copied out before the serving thread starts, so the main thread can interrupt accepting on the
  // raw socket.
  const http::net::Socket listen_socket = r.listener->fd.get();
  std::thread serving([&] {
    http::serve_connections(
        *r.listener,
        [](http::ResponseWriter& w, http::Request&, http::LoopContext&) {
          w.write_body("adopted");
        },
        [](std::string_view) {});
  });
  const auto reply = test_support::exchange(port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // The exchange is complete by now, so interrupting accept cannot cut the request short; join
  // then waits for serve_connections to return.
  http::interrupt_accepting(listen_socket);
  serving.join();
  // Checked only after join: a failing ASSERT returns early, and a still-joinable std::thread
  // would end the process when destroyed.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "adopted");
}

TEST(AdoptListener, AnIpv6WildcardSocketIsNamedAsTheProgramsOwn) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  http::ListenResult r = http::adopt_listener(fd, ":18123");
  ASSERT_TRUE(r.listener) << r.error;
  EXPECT_EQ(r.listener->local_address, "[::]:" + std::to_string(http::listener_port(*r.listener)));
}

TEST(AdoptListener, RefusesWhatIsNoListeningTcpSocket) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::close(pipe_ends[1]);
  int unix_pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, unix_pair), 0);
  ::close(unix_pair[1]);
  const int udp = listening_socket(AF_INET, SOCK_DGRAM);
  const int not_listening = ::socket(AF_INET, SOCK_STREAM, 0);
  struct Case {
    int fd;
    const char* error_start;
  };
  // A pipe fails at getsockopt because it is no socket at all; the other three are sockets and are
  // refused on inspection.
  const Case cases[] = {
      {pipe_ends[0], "listen tcp :18123: getsockopt: "},
      {unix_pair[0], "listen tcp :18123: descriptor "},
      {udp, "listen tcp :18123: descriptor "},
      {not_listening, "listen tcp :18123: descriptor "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fd);
    const http::ListenResult r = http::adopt_listener(c.fd, ":18123");
    EXPECT_FALSE(r.listener);
    // rfind at position 0 only matches at the start, so this checks that the error begins with the
    // expected prefix.
    EXPECT_EQ(r.error.rfind(c.error_start, 0), 0u) << r.error;
    // Closed with the refusal: it was handed over to be the listener.
    EXPECT_EQ(::fcntl(c.fd, F_GETFD), -1);
  }
}

}  // namespace
