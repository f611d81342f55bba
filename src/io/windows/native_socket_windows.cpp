// Sockets on Windows: reads that ask for readiness by a zero-byte overlapped
// read, and sends posted from a copy of their own.

#include "native_socket.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/host_faults.h"
#include "common/open_file.h"

namespace http::net {
namespace {

namespace faults = common::faults;

// Test and fuzz builds: whether the fault seam fails the call (its code
// then in WSAGetLastError()).
bool refused_by_seam(faults::Call call) {
  if constexpr (faults::kBuilt) {
    const faults::Fault f = faults::injected(call);
    if (f.fails()) {
      ::WSASetLastError(f.error);
      return true;
    }
  }
  return false;
}

// A failed call's code, kept across the calls that follow it.
struct KeepError {
  int code = ::WSAGetLastError();
  ~KeepError() { ::WSASetLastError(code); }
};

int fail_with(int error) {
  ::WSASetLastError(error);
  return -1;
}

// Asks for the next readiness event: a zero-byte read completes when bytes
// or the end arrive. Once at a time; only on a socket a loop watches.
void ask_readable(Socket s) {
  if (s->read_posted || s->port == nullptr || s->closed) return;
  KeepError keep;
  s->read_op = Operation{};
  s->read_op.kind = Operation::Kind::read;
  WSABUF none{0, nullptr};
  DWORD flags = 0;
  s->read_posted = true;
  ++s->pending;
  if (!refused_by_seam(faults::Call::watch) &&
      (::WSARecv(s->socket, &none, 1, nullptr, &flags, &s->read_op.ov, nullptr) == 0 ||
       ::WSAGetLastError() == WSA_IO_PENDING))
    return;
  // Not posted (the connection has failed): the event is made here, so that
  // the connection still hears of it and reads the failure.
  s->read_failed = true;
  if (!::PostQueuedCompletionStatus(s->port, 0, reinterpret_cast<ULONG_PTR>(s), &s->read_op.ov)) {
    s->read_posted = false;
    --s->pending;
  }
}

// Posts the bytes held in the record's buffer; false (the reason in
// last_error()) when the host refused them, which are then held still.
bool post_held(Socket s) {
  const DWORD size = s->send_held;
  s->send_op = Operation{};
  s->send_op.kind = Operation::Kind::send;
  s->send_size = size;
  s->send_done = 0;
  WSABUF buf{size, s->send_buffer.get()};
  if constexpr (faults::kBuilt) {
    // The seam may fail the send, or have the host take less: its
    // completion says so, and the rest is posted again.
    const faults::Fault f = faults::injected(faults::Call::send);
    if (f.fails()) {
      ::WSASetLastError(f.error);
      return false;
    }
    buf.len = std::max<DWORD>(1, f.shorten(buf.len));
  }
  if (::WSASend(s->socket, &buf, 1, nullptr, 0, &s->send_op.ov, nullptr) != 0 &&
      ::WSAGetLastError() != WSA_IO_PENDING)
    return false;
  s->send_held = 0;
  s->send_posted = true;
  ++s->pending;
  return true;
}

// Why a send cannot take bytes now, if it cannot: 0 when it can.
int send_refusal(Socket s) {
  if (s->send_error != 0) return s->send_error;
  if (s->send_posted) return WSAEWOULDBLOCK;
  // Made at the first send, and given back with the record. Out of memory
  // it throws as any other allocation of the connection's work does: the
  // connection ends, and says why.
  if (!s->send_buffer) s->send_buffer.reset(new char[SocketRecord::kSendRoom]);
  return 0;
}

}  // namespace

Socket adopt_socket(SOCKET s) {
  return new SocketRecord(s);
}

int receive(Socket s, char* data, std::size_t size) {
  const int want = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  int asked = want;
  if constexpr (faults::kBuilt) {
    // The seam may fail the read, or have it take less than is there.
    const faults::Fault f = faults::injected(faults::Call::receive);
    if (f.fails()) return fail_with(f.error);
    asked = std::max(1, f.shorten(want));
  }
  const int n = ::recv(s->socket, data, asked, 0);
  if (n > 0 ? n < want : (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK)) ask_readable(s);
  return n;
}

int send_pieces(Socket s, Piece* pieces, int count, bool more) {
  if (const int refusal = send_refusal(s)) return fail_with(refusal);
  const std::size_t room = SocketRecord::kSendRoom - s->send_held;
  char* at = s->send_buffer.get() + s->send_held;
  std::size_t taken = 0;
  for (int i = 0; i < count && taken < room; ++i) {
    const std::size_t take = std::min(pieces[i].size, room - taken);
    std::memcpy(at + taken, pieces[i].data, take);
    taken += take;
  }
  if (taken == 0) return 0;
  s->send_held += static_cast<DWORD>(taken);
  if (more && s->send_held < SocketRecord::kSendRoom) return static_cast<int>(taken);
  if (!post_held(s)) {
    // None of these bytes taken: an interrupted send is made again with
    // them, and must not find them twice.
    s->send_held -= static_cast<DWORD>(taken);
    return -1;
  }
  return static_cast<int>(taken);
}

int send_bytes(Socket s, const char* data, std::size_t size, bool more) {
  Piece p{data, size};
  return send_pieces(s, &p, 1, more);
}

int send_file(Socket s, common::NativeFile file, std::int64_t& offset, std::size_t size) {
  if (const int refusal = send_refusal(s)) return fail_with(refusal);
  const std::size_t room = SocketRecord::kSendRoom - s->send_held;
  std::size_t want = std::min(size, room);
  bool ended = false;
  if constexpr (faults::kBuilt) {
    // The seam may fail it, or find less of the file (none: it ended).
    const faults::Fault f = faults::injected(faults::Call::send_file);
    if (f.fails()) return fail_with(f.error);
    want = f.shorten(want);
    ended = want == 0;
  }
  const std::int64_t got =
      ended ? 0 : common::read_at(file, s->send_buffer.get() + s->send_held, want, offset);
  if (got < 0) return fail_with(static_cast<int>(::GetLastError()));
  if (got == 0) {
    // The file has ended early: what came before it still goes out, and the
    // end is told once that has been sent.
    if (s->send_held == 0) return 0;
    return post_held(s) ? fail_with(WSAEWOULDBLOCK) : -1;
  }
  s->send_held += static_cast<DWORD>(got);
  if (!post_held(s)) {
    s->send_held -= static_cast<DWORD>(got);
    return -1;
  }
  offset += got;
  return static_cast<int>(got);
}

bool sends_done(Socket s) {
  // Held for more that did not come (the queue never ends on such bytes):
  // they go now rather than wait for ever.
  if (!s->send_posted && s->send_held > 0) {
    bool posted = post_held(s);
    while (!posted && ::WSAGetLastError() == WSAEINTR) posted = post_held(s);
    if (!posted) s->send_error = ::WSAGetLastError();
  }
  return !s->send_posted;
}

void close_socket(Socket s) {
  if (s->socket != INVALID_SOCKET) {
    // Windows cancels what is still out when a socket closes; Wine does not
    // for a send to a peer that reads nothing, and then neither the close
    // goes out nor the send completes until the peer reads again, keeping
    // the connection and its record. Cancelled first, both go at once.
    if (s->pending > 0) ::CancelIoEx(std::bit_cast<HANDLE>(s->socket), nullptr);
    ::closesocket(s->socket);
  }
  s->socket = INVALID_SOCKET;
  for (int i = 0; i < s->slot_count; ++i) {
    if (s->slots[i].accepted != INVALID_SOCKET) ::closesocket(s->slots[i].accepted);
    s->slots[i].accepted = INVALID_SOCKET;
  }
  s->closed = true;
  // The close cancels what is still out; each of those completes, and the
  // poller frees the record with the last of them.
  if (s->pending == 0) retire_record(s);
}

void retire_record(Socket s) {
  if (s->home == nullptr) {
    delete s;  // never associated: nothing was ever posted on it
    return;
  }
  --s->home->live;
  // The host is done with it; the send buffer goes now, the rest when the
  // precautionary hold of RecordHome is over.
  s->send_buffer.reset();
  s->retired_at = ::GetTickCount64();
  s->home->push(s);
}

void RecordHome::push(SocketRecord* s) {
  s->next_retired = nullptr;
  if (newest != nullptr)
    newest->next_retired = s;
  else
    oldest = s;
  newest = s;
}

SocketRecord* RecordHome::pop() {
  SocketRecord* s = oldest;
  if (s == nullptr) return nullptr;
  oldest = s->next_retired;
  if (oldest == nullptr) newest = nullptr;
  return s;
}

}  // namespace http::net
