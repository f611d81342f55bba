#include "io/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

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

}  // namespace
