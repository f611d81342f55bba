// The completion port of one event loop.

#include "native_poller.h"

#include <algorithm>
#include <bit>

#include "common/host_faults.h"

namespace http::net {
namespace {

// The Winsock code of a completed operation that failed (0: it did not).
int completion_error(Socket s, Operation* op) {
  if (op->ov.Internal == 0) return 0;
  DWORD bytes = 0;
  DWORD flags = 0;
  if (s->socket == INVALID_SOCKET) return WSAENOTSOCK;
  if (::WSAGetOverlappedResult(s->socket, &op->ov, &bytes, FALSE, &flags)) return 0;
  const int error = ::WSAGetLastError();
  return error != 0 ? error : WSAECONNRESET;
}

// Posts the rest of a send the host took only in part; false (the reason in
// WSAGetLastError()) when the host refused it.
bool post_rest(Socket s, WSABUF& rest) {
  for (;;) {
    if constexpr (common::faults::kBuilt) {
      // Test and fuzz builds: the seam may fail it, as the connection's own.
      const common::faults::Scope scope(s);
      const common::faults::Fault f = common::faults::injected(common::faults::Call::send);
      if (f.fails()) {
        ::WSASetLastError(f.error);
        // Interrupted: made again, as the connection's own sends are.
        if (f.error == WSAEINTR) continue;
        return false;
      }
    }
    return ::WSASend(s->socket, &rest, 1, nullptr, 0, &s->send_op.ov, nullptr) == 0 ||
           ::WSAGetLastError() == WSA_IO_PENDING;
  }
}

}  // namespace

Poller::Poller() : port_(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)) {}

Poller::~Poller() {
  if (port_ == nullptr) return;
  // Closed sockets whose cancelled operations have not completed yet: their
  // records are freed as those come in, which is at once for a cancel.
  Event events[64];
  for (int round = 0; round < 50 && home_.live > 0; ++round) {
    if (wait(events, 64, 20) <= 0 && ::GetLastError() == WAIT_TIMEOUT) break;
  }
  ::CloseHandle(port_);
  free_retired(true);
}

void Poller::free_retired(bool all) {
  const std::uint64_t now = ::GetTickCount64();
  while (!home_.empty() && (all || now - home_.oldest->retired_at >= kRetiredHoldMs))
    delete home_.pop();
}

bool Poller::associate(Socket s, void* target) {
  if (s->port == nullptr) {
    if constexpr (common::faults::kBuilt) {
      // Test and fuzz builds: the seam may refuse the association.
      const common::faults::Fault f = common::faults::injected(common::faults::Call::watch);
      if (f.fails()) {
        ::WSASetLastError(f.error);
        return false;
      }
    }
    if (::CreateIoCompletionPort(std::bit_cast<HANDLE>(s->socket), port_,
                                 reinterpret_cast<ULONG_PTR>(s), 0) == nullptr)
      return false;
    s->port = port_;
    s->home = &home_;
    ++home_.live;
  }
  s->target = target;
  return true;
}

bool Poller::watch_listener(Socket s, void* target, bool, bool) {
  return associate(s, target);
}

int Poller::wait(Event* events, int max, int timeout_ms) {
  ULONG n = 0;
  const ULONG room = static_cast<ULONG>(std::min(max, kEntries));
  if (!home_.empty()) {
    free_retired(false);
    // Not for ever while records wait to be freed.
    if (!home_.empty() && (timeout_ms < 0 || timeout_ms > static_cast<int>(kRetiredHoldMs)))
      timeout_ms = static_cast<int>(kRetiredHoldMs);
  }
  if (!::GetQueuedCompletionStatusEx(port_, entries_, room, &n,
                                     timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms),
                                     FALSE)) {
    if (::GetLastError() == WAIT_TIMEOUT) return 0;
    ::WSASetLastError(static_cast<int>(::GetLastError()));
    return -1;
  }
  int out = 0;
  for (ULONG i = 0; i < n; ++i) {
    const OVERLAPPED_ENTRY& e = entries_[i];
    if (e.lpCompletionKey == 0) {
      events[out++] = Event{nullptr, 0};
      continue;
    }
    auto* s = std::bit_cast<Socket>(e.lpCompletionKey);
    auto* op = reinterpret_cast<Operation*>(e.lpOverlapped);
    const std::uint32_t what = complete(s, op, e.dwNumberOfBytesTransferred);
    if (what != 0) events[out++] = Event{s->target, what};
  }
  // Not a time-out: one caller tells them apart by the last error.
  ::SetLastError(0);
  return out;
}

std::uint32_t Poller::complete(Socket s, Operation* op, DWORD bytes) {
  std::uint32_t what = 0;
  switch (op->kind) {
    case Operation::Kind::read: {
      s->read_posted = false;
      const bool failed = s->read_failed || completion_error(s, op) != 0;
      s->read_failed = false;
      what = failed ? kReadable | kPeerEnded : kReadable;
      break;
    }
    case Operation::Kind::send: {
      const int error = s->closed ? 0 : completion_error(s, op);
      s->send_done += bytes;
      if (error == 0 && !s->closed && s->send_done < s->send_size) {
        // The host took part of it: the rest goes out before anything else.
        WSABUF rest{s->send_size - s->send_done, s->send_buffer.get() + s->send_done};
        s->send_op.ov = OVERLAPPED{};
        if (post_rest(s, rest)) return 0;
        s->send_error = ::WSAGetLastError();
      } else if (error != 0) {
        s->send_error = error;
      }
      s->send_posted = false;
      what = kWritable;
      break;
    }
    case Operation::Kind::accept: {
      auto* slot = static_cast<AcceptSlot*>(op);
      slot->error = s->closed ? WSAENOTSOCK : completion_error(s, op);
      slot->state = AcceptSlot::State::done;
      what = kReadable;
      break;
    }
  }
  --s->pending;
  if (!s->closed) return what;
  if (s->pending == 0) retire_record(s);
  return 0;
}

}  // namespace http::net
