#include "io/connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_socket.h"  // the host's socket address types and inet_pton

namespace {

sockaddr_storage ipv4(const char* host, std::uint16_t port) {
  sockaddr_storage ss{};
  auto& a = reinterpret_cast<sockaddr_in&>(ss);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET, host, &a.sin_addr), 1);
  return ss;
}

sockaddr_storage ipv6(const char* host, std::uint16_t port) {
  sockaddr_storage ss{};
  auto& a = reinterpret_cast<sockaddr_in6&>(ss);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET6, host, &a.sin6_addr), 1);
  return ss;
}

// The text a log line gives for a peer: IPv4 peers of the dual-stack
// listener appear as plain IPv4.
TEST(AddressText, AsLogLinesShowPeers) {
  const struct {
    sockaddr_storage address;
    std::string text;
  } cases[] = {
      {ipv4("127.0.0.1", 54321), "127.0.0.1:54321"},
      {ipv4("0.0.0.0", 0), "0.0.0.0:0"},
      {ipv4("255.255.255.255", 65535), "255.255.255.255:65535"},
      {ipv4("10.200.3.40", 8), "10.200.3.40:8"},
      {ipv6("::ffff:192.168.1.9", 443), "192.168.1.9:443"},
      {ipv6("::1", 18123), "[::1]:18123"},
      {ipv6("2001:db8::ff00:42:8329", 1), "[2001:db8::ff00:42:8329]:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::address_text(c.address), c.text);
}

// A failure's record: the line, then the trace ending in a line end, cut
// so that a runaway trace cannot flood the log.
TEST(PanicLine, LineThenTrace) {
  EXPECT_EQ(http::panic_line("127.0.0.1:5", "std::bad_alloc", "#0 a\n#1 b"),
            "http: panic serving 127.0.0.1:5: std::bad_alloc\n#0 a\n#1 b\n");
  const std::string line = http::panic_line("1.2.3.4:5", "x", std::string(100000, 't'));
  EXPECT_EQ(line, "http: panic serving 1.2.3.4:5: x\n" + std::string(65536, 't') + "\n");
}

}  // namespace
