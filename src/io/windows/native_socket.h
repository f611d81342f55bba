#pragma once

// The socket calls a connection and its output queue make, on Windows.
// Readiness comes from I/O completion ports, so a socket is a record of the
// I/O code: the SOCKET and the overlapped operations that stand in for
// readiness (a zero-byte read) and for the host's send buffer (a send from
// a copy of our own). A record outlives the close of its socket until its
// last operation has completed, since the host still writes to it until
// then; the loop's poller frees it.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "native_file.h"

namespace http::net {

struct SocketRecord;
using Socket = SocketRecord*;
inline constexpr Socket kNoSocket = nullptr;

// What an event loop reports to a watched socket.
inline constexpr std::uint32_t kReadable = 1U << 0;
// The peer closed its end, or the socket failed.
inline constexpr std::uint32_t kPeerEnded = 1U << 1;
// A send has completed: the socket takes more.
inline constexpr std::uint32_t kWritable = 1U << 2;

// One overlapped operation of a record; the poller finds the record and the
// kind from the completion.
struct Operation {
  enum class Kind : std::uint8_t { read, send, accept };
  OVERLAPPED ov{};
  Kind kind = Kind::read;
};

// A connection taken from a listener, waiting in one of its slots.
struct AcceptSlot : Operation {
  enum class State : std::uint8_t { idle, posted, done };
  State state = State::idle;
  SOCKET accepted = INVALID_SOCKET;
  int error = 0;  // of the completed accept
  // The local and the peer's address, as the accept writes them.
  static constexpr DWORD kAddressRoom = sizeof(sockaddr_in6) + 16;
  char addresses[2 * kAddressRoom] = {};
};

// Where one loop's records go when done with. They are freed a second after
// their socket's last completion rather than at once, as a precaution only:
// nothing is known to touch a record after that completion, and the hold
// costs little (docs/WINDOWS.md has its history).
struct RecordHome {
  // The records associated with the loop's port and not done with.
  int live = 0;
  // Done with, oldest first, linked through the records themselves: a
  // record is retired while a connection closes, often after memory ran
  // out, so retiring allocates nothing.
  SocketRecord* oldest = nullptr;
  SocketRecord* newest = nullptr;
  bool empty() const { return oldest == nullptr; }
  void push(SocketRecord* s);
  SocketRecord* pop();
};

struct SocketRecord {
  // What one posted send holds: a copy of the bytes, so that the queue's own
  // buffers are free again at once.
  static constexpr std::size_t kSendRoom = 64 * 1024;

  explicit SocketRecord(SOCKET s) : socket(s) {}
  SocketRecord(const SocketRecord&) = delete;
  SocketRecord& operator=(const SocketRecord&) = delete;

  SOCKET socket;
  void* target = nullptr;      // what the loop reports this socket's events to
  HANDLE port = nullptr;       // the loop's completion port, once associated
  RecordHome* home = nullptr;  // of the loop whose port it is associated with
  int pending = 0;             // operations posted and not yet completed
  bool closed = false;         // the socket is closed; the record waits for `pending`
  bool read_posted = false;    // a zero-byte read is waiting for bytes
  bool read_failed = false;    // it could not be posted: reported as the peer's end
  bool send_posted = false;
  int send_error = 0;   // of the last send: every later send fails with it
  DWORD send_held = 0;  // bytes copied for the next send and not posted yet
  DWORD send_size = 0;
  DWORD send_done = 0;  // of a send the host took only in part
  Operation read_op;
  Operation send_op;
  std::unique_ptr<char[]> send_buffer;
  // Once done with: the tick count of that moment, and the next record
  // retired after it.
  std::uint64_t retired_at = 0;
  SocketRecord* next_retired = nullptr;
  // A listener's accepts.
  int family = AF_INET6;
  std::unique_ptr<AcceptSlot[]> slots;
  int slot_count = 0;
  // Accepting was interrupted (from any thread): no accept is posted from
  // then on, and one posted as it happened is cancelled by its poster.
  std::atomic<bool> accepting_interrupted{false};
};

// A record for a socket just made or taken; the caller closes the socket when
// none can be had (bad_alloc).
Socket adopt_socket(SOCKET s);

// Bytes read (> 0), 0 at the peer's end, or < 0 with the reason in
// last_error(). When no more bytes are there (it would block, or it read
// less than asked), the readiness event is asked for: the connection waits
// for one before it reads again.
int receive(Socket s, char* data, std::size_t size);

inline int last_error() {
  return ::WSAGetLastError();
}
// A blocking call cancelled: not expected on a non-blocking socket, but
// retried as a POSIX EINTR is.
inline bool interrupted(int error) {
  return error == WSAEINTR;
}
inline bool would_block(int error) {
  return error == WSAEWOULDBLOCK;
}

// One piece of a gathered send.
struct Piece {
  const char* data;
  std::size_t size;
};
inline Piece piece(const char* data, std::size_t size) {
  return Piece{data, size};
}

// The sends copy what they take (up to SocketRecord::kSendRoom) and post one
// overlapped send; while it is out they take nothing (would-block), and its
// completion is a kWritable event. They return the bytes taken, or < 0 with
// the reason in last_error(). With `more` (more follows at once) bytes are
// held until the copy is full or the next send: a head and the start of its
// body go out as one send, at the cost of one completion instead of two.
int send_pieces(Socket s, Piece* pieces, int count, bool more);
int send_bytes(Socket s, const char* data, std::size_t size, bool more);
// Up to `size` bytes of the file from `offset`, which moves past what was
// taken, posted with the bytes held before them; 0 when the file has ended.
int send_file(Socket s, common::NativeFile file, std::int64_t& offset, std::size_t size);
inline bool file_send_unsupported(int) {
  return false;
}
// Whether the last send has completed, so that the socket may be closed or
// half-closed: a close cancels a send still out, and its bytes are lost.
// Bytes still held are posted now.
bool sends_done(Socket s);
// Whether a send is still out or bytes are still held for one, which a
// close would lose. Asks only; posts nothing.
inline bool send_out(Socket s) {
  return s->send_posted || s->send_held > 0;
}

inline void shutdown_send(Socket s) {
  ::shutdown(s->socket, SD_SEND);
}

// Closes the socket; the record goes now, or with its last completion.
void close_socket(Socket s);
// The record is done with: its socket is closed and nothing of it is out.
void retire_record(Socket s);

}  // namespace http::net
