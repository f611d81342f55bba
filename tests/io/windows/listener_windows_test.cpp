// The Windows listener: dual-stack, exclusive, accepting through accepts
// posted on a completion port, and the accept loop over it.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/console.h"
#include "common/system_error.h"
#include "io/connection.h"
#include "io/listener_host.h"
#include "io/server.h"
#include "native_poller.h"

namespace http {
namespace {

const bool kStarted = [] {
  common::prepare_process();
  return true;
}();

int target;

// A blocking IPv4 client connected to 127.0.0.1:port; its own port in `local`.
SOCKET connect_v4(int port, int& local) {
  const SOCKET c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::closesocket(c);
    return INVALID_SOCKET;
  }
  int len = sizeof a;
  ::getsockname(c, reinterpret_cast<sockaddr*>(&a), &len);
  local = ntohs(a.sin_port);
  return c;
}

TEST(WindowsListener, TakesIPv4ClientsOnTheDualStackSocketAndShowsThemAsIPv4) {
  ListenResult r = open_listener("0");
  ASSERT_TRUE(r.listener) << r.error;
  Listener& l = *r.listener;
  const int port = listener_port(l);
  ASSERT_GT(port, 0);
  EXPECT_EQ(l.local_address, "[::]:" + std::to_string(port));

  net::Poller poller;
  ASSERT_TRUE(poller.watch_listener(l.fd.get(), &target, true, true));
  EventLoop::Incoming in{};
  // Nothing is pending: the accepts are posted.
  EXPECT_EQ(host::take_connection(l, in).kind, host::Taken::Kind::none);

  for (int i = 0; i < 3; ++i) {
    int local = 0;
    const SOCKET c = connect_v4(port, local);
    ASSERT_NE(c, INVALID_SOCKET);
    net::Poller::Event events[4];
    ASSERT_EQ(poller.wait(events, 4, 5000), 1);
    EXPECT_EQ(net::Poller::target(events[0]), &target);
    const host::Taken t = host::take_connection(l, in);
    ASSERT_EQ(t.kind, host::Taken::Kind::connection) << t.step << " " << t.error;
    EXPECT_EQ(address_text(in.peer), "127.0.0.1:" + std::to_string(local));
    // The taken socket works: a request's bytes reach it.
    ASSERT_EQ(::send(c, "ping", 4, 0), 4);
    ::Sleep(50);
    char buf[8];
    EXPECT_EQ(net::receive(in.fd, buf, sizeof buf), 4);
    net::close_socket(in.fd);
    ::closesocket(c);
  }
  l.fd.reset();
}

TEST(WindowsListener, ASecondListenerOnThePortFailsToBind) {
  ListenResult first = open_listener("0");
  ASSERT_TRUE(first.listener) << first.error;
  const std::string port = std::to_string(listener_port(*first.listener));
  ListenResult second = open_listener(port);
  EXPECT_FALSE(second.listener);
  const std::string prefix = "listen tcp :" + port + ": bind: ";
  EXPECT_EQ(second.error.substr(0, prefix.size()), prefix);
  EXPECT_GT(second.error.size(), prefix.size());
}

TEST(WindowsListener, OnlyResetsAreDroppedAndOnlyALackOfResourcesIsWaitedOut) {
  struct Case {
    int error;
    AcceptFailure expected;
  };
  const Case cases[] = {
      {ERROR_NETNAME_DELETED, AcceptFailure::drop},
      {WSAECONNRESET, AcceptFailure::drop},
      {WSAEMFILE, AcceptFailure::transient},
      {WSAENOBUFS, AcceptFailure::transient},
      {ERROR_NOT_ENOUGH_MEMORY, AcceptFailure::transient},
      {ERROR_NO_SYSTEM_RESOURCES, AcceptFailure::transient},
      {ERROR_OPERATION_ABORTED, AcceptFailure::fatal},
      {WSAEINVAL, AcceptFailure::fatal},
      {WSAENOTSOCK, AcceptFailure::fatal},
      // What Wine reports for a client reset before its accept completed,
      // where Windows gives 64 or 10054: not a reset by Windows' codes, so
      // it ends serving (tests run under Wine make no such bursts).
      {WSAENOTCONN, AcceptFailure::fatal},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_accept_error(c.error), c.expected) << c.error;
}

TEST(WindowsListener, ServesUntilAcceptingIsInterrupted) {
  ListenResult r = open_loopback_listener();
  ASSERT_TRUE(r.listener) << r.error;
  Listener& l = *r.listener;
  const int port = listener_port(l);
  std::string failure;
  std::thread serving([&] {
    failure = serve_connections(
        l, [](ResponseWriter& w, Request&, http::LoopContext&) { w.write_body("served"); },
        [](std::string_view) {});
  });
  // More connections than loops: each loop serves some.
  for (int i = 0; i < 5; ++i) {
    int local = 0;
    const SOCKET c = connect_v4(port, local);
    ASSERT_NE(c, INVALID_SOCKET);
    const std::string req = "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(c, req.data(), static_cast<int>(req.size()), 0), static_cast<int>(req.size()));
    std::string got;
    char buf[4096];
    for (int n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    ::closesocket(c);
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(got.substr(got.size() - 6), "served");
  }
  ::Sleep(100);
  interrupt_accepting(l);
  serving.join();
  const std::string prefix = "accept tcp 127.0.0.1:" + std::to_string(port) + ": acceptex: ";
  EXPECT_EQ(failure.substr(0, prefix.size()), prefix) << failure;
}

}  // namespace
}  // namespace http
