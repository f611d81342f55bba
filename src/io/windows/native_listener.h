#pragma once

// The listener's handle on Windows: a socket record with the slots of its
// overlapped accepts.

#include <utility>

#include "native_socket.h"

namespace http::net {

class ListenSocket {
 public:
  ListenSocket() = default;
  explicit ListenSocket(Socket s) : s_(s) {}
  ~ListenSocket() { reset(); }
  ListenSocket(ListenSocket&& o) noexcept : s_(std::exchange(o.s_, kNoSocket)) {}
  ListenSocket& operator=(ListenSocket&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, kNoSocket);
    }
    return *this;
  }
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;

  Socket get() const { return s_; }
  bool valid() const { return s_ != kNoSocket; }
  void reset(Socket s = kNoSocket) {
    if (s_ != kNoSocket) close_socket(s_);
    s_ = s;
  }

 private:
  Socket s_ = kNoSocket;
};

// Accepts are posted in advance and complete on the loop's port: the accept
// loop posts them as soon as it starts.
inline constexpr bool kAcceptsPosted = true;

}  // namespace http::net
