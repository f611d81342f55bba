#include "io/output_queue.h"

#include <algorithm>
#include <climits>

#include "native_socket.h"

namespace http {
namespace {

constexpr int kMaxIov = 64;
// One file send asks for everything left; the host caps a single call.
constexpr std::int64_t kMaxSendfile = 0x7ffff000;

}  // namespace

OutputQueue::Segment& OutputQueue::push(Segment::Kind kind) {
  segs_.emplace_back();
  Segment& s = segs_.back();
  s.kind = kind;
  if (!spare_.empty()) {
    s.bytes = std::move(spare_.back());
    spare_.pop_back();
    held_ += s.bytes.capacity();
  }
  if (kind != Segment::Kind::bytes) ++others_;
  return s;
}

void OutputQueue::pop() {
  Segment& s = segs_[head_];
  held_ -= s.bytes.capacity();
  if (s.kind != Segment::Kind::bytes) --others_;
  // Kept for the next replies of the connection, unless it grew large.
  if (s.bytes.capacity() <= kSpareBytes && spare_.size() < 2) {
    s.bytes.clear();
    spare_.push_back(std::move(s.bytes));
  }
  s = Segment{};
  if (++head_ == segs_.size()) {
    segs_.clear();
    head_ = 0;
  }
}

// Undoes the push of the last segment, whose bytes could not be had: the
// queue stays as it was, rather than hold a segment with nothing in it.
void OutputQueue::drop_last() {
  Segment& s = segs_.back();
  held_ -= s.bytes.capacity();
  if (s.kind != Segment::Kind::bytes) --others_;
  segs_.pop_back();
}

void OutputQueue::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!empty() && segs_.back().kind == Segment::Kind::bytes) {
    std::string& b = segs_.back().bytes;
    const std::size_t before = b.capacity();
    b.append(bytes);
    held_ += b.capacity() - before;
    return;
  }
  Segment& s = push(Segment::Kind::bytes);
  const std::size_t before = s.bytes.capacity();
  try {
    s.bytes.assign(bytes);
  } catch (...) {
    drop_last();
    throw;
  }
  held_ += s.bytes.capacity() - before;
}

void OutputQueue::append_file(const common::FileRef& file, std::int64_t offset,
                              std::int64_t length) {
  if (length <= 0) return;
  if (length <= kInlineFile) {
    // Read now, so the bytes leave together with the head in one write.
    std::string_view shared;
    if (file->shared_read(offset, length, shared)) {
      append(shared);
      if (static_cast<std::int64_t>(shared.size()) < length) push(Segment::Kind::cut);
      return;
    }
    const bool joined = !empty() && segs_.back().kind == Segment::Kind::bytes;
    std::string& b = joined ? segs_.back().bytes : push(Segment::Kind::bytes).bytes;
    held_ -= b.capacity();
    const std::size_t at = b.size();
    try {
      b.resize(at + static_cast<std::size_t>(length));
    } catch (...) {
      held_ += b.capacity();
      if (!joined) drop_last();
      throw;
    }
    const std::int64_t got = std::max<std::int64_t>(
        common::read_at(file->handle(), b.data() + at, static_cast<std::size_t>(length), offset),
        0);
    b.resize(at + static_cast<std::size_t>(got));
    held_ += b.capacity();
    if (got < length) push(Segment::Kind::cut);  // the file shrank: the reply ends here
    return;
  }
  Segment& s = push(Segment::Kind::file);
  s.file = file;
  s.offset = offset;
  s.left = length;
}

void OutputQueue::append_source(std::unique_ptr<BodySource> source, std::int64_t length) {
  Segment& s = push(Segment::Kind::source);
  s.source = std::move(source);
  s.left = length;
}

std::size_t OutputQueue::reserve_slot() {
  push(Segment::Kind::slot);
  return segs_.size() - 1;
}

void OutputQueue::fill_slot(std::size_t slot, std::string_view bytes) {
  Segment& s = segs_[slot];
  held_ -= s.bytes.capacity();
  s.bytes.assign(bytes);
  s.filled = true;
  held_ += s.bytes.capacity();
}

void OutputQueue::clear() {
  segs_.clear();
  head_ = 0;
  others_ = 0;
  held_ = 0;
}

OutputQueue::Sent OutputQueue::send(net::Socket fd, std::size_t budget) {
  budget_ = budget;
  while (!empty()) {
    if (budget_ == 0) return Sent::paused;
    Segment& s = segs_[head_];
    Sent r = Sent::all;
    switch (s.kind) {
      case Segment::Kind::bytes:
        r = send_bytes(fd);
        break;
      case Segment::Kind::slot:
        if (!s.filled) return Sent::blocked;
        r = send_bytes(fd);
        break;
      case Segment::Kind::file:
        r = send_file(fd, s);
        break;
      case Segment::Kind::source:
        r = send_source(fd, s);
        break;
      case Segment::Kind::cut:
        return Sent::cut_short;
    }
    if (r != Sent::all) return r;
  }
  // A host that sends from a copy of its own may still hold the last bytes:
  // until they are out, closing the socket would lose them.
  return net::sends_done(fd) ? Sent::all : Sent::blocked;
}

void OutputQueue::spend(std::size_t n) {
  budget_ -= std::min(budget_, n);
}

// Whether the segment at `index` can go out right after what precedes it.
// Only then may a send ask the host to hold its last packet for more: held
// bytes that nothing follows wait for the host's cork timer (200 ms on
// Linux), and a head held back for an unread body may wait on the client.
bool OutputQueue::ready_at(std::size_t index) const {
  if (index >= segs_.size()) return false;
  const Segment& s = segs_[index];
  return s.kind != Segment::Kind::cut && (s.kind != Segment::Kind::slot || s.filled);
}

// Sends the run of byte segments at the head in one call, telling the host
// when more follows at once so that it can wait to fill its packets.
OutputQueue::Sent OutputQueue::send_bytes(net::Socket fd) {
  net::Piece iov[kMaxIov];
  int n = 0;
  std::size_t i = head_;
  for (; i < segs_.size() && n < kMaxIov; ++i) {
    Segment& s = segs_[i];
    const bool bytes =
        s.kind == Segment::Kind::bytes || (s.kind == Segment::Kind::slot && s.filled);
    if (!bytes) break;
    iov[n] = net::piece(s.bytes.data() + s.sent, s.bytes.size() - s.sent);
    ++n;
  }
  const bool more = ready_at(i);
  auto sent = net::send_pieces(fd, iov, n, more);
  while (sent < 0 && net::interrupted(net::last_error())) sent = net::send_pieces(fd, iov, n, more);
  if (sent < 0) return net::would_block(net::last_error()) ? Sent::blocked : Sent::failed;
  std::size_t left = static_cast<std::size_t>(sent);
  spend(left);
  while (left > 0) {
    Segment& s = segs_[head_];
    const std::size_t take = std::min(left, s.bytes.size() - s.sent);
    s.sent += take;
    left -= take;
    if (s.sent < s.bytes.size()) return Sent::blocked;  // the socket is full
    pop();
  }
  return Sent::all;
}

// Sends `length` bytes of the file from `offset` (both moved along as it
// goes) straight from the file.
OutputQueue::Sent OutputQueue::send_file_range(net::Socket fd, common::NativeFile file,
                                               std::int64_t& offset, std::int64_t& length,
                                               bool more_after) {
  bool sent_some = false;
  while (length > 0) {
    if (budget_ == 0) return Sent::paused;
    const std::int64_t want = std::min({length, kMaxSendfile,
                                        static_cast<std::int64_t>(std::min<std::size_t>(
                                            budget_, static_cast<std::size_t>(kMaxSendfile)))});
    const auto n = net::send_file(fd, file, offset, static_cast<std::size_t>(want));
    if (n < 0) {
      const int error = net::last_error();
      if (net::interrupted(error)) continue;
      if (net::would_block(error)) return Sent::blocked;
      if (net::file_send_unsupported(error) && !sent_some) {
        // A file system without sendfile: read and send instead.
        char buf[16 * 1024];
        const std::int64_t got = common::read_at(
            file, buf, static_cast<std::size_t>(std::min<std::int64_t>(length, sizeof buf)),
            offset);
        if (got <= 0) return Sent::cut_short;
        std::size_t done = 0;
        const Sent r = send_view(fd, std::string_view(buf, static_cast<std::size_t>(got)), done,
                                 more_after || got < length);
        offset += static_cast<std::int64_t>(done);
        length -= static_cast<std::int64_t>(done);
        if (r != Sent::all) return r;
        continue;
      }
      return Sent::failed;
    }
    if (n == 0) return Sent::cut_short;  // the file ended early
    sent_some = true;
    length -= n;
    spend(static_cast<std::size_t>(n));
  }
  return Sent::all;
}

OutputQueue::Sent OutputQueue::send_file(net::Socket fd, Segment& s) {
  const Sent r = send_file_range(fd, s.file->handle(), s.offset, s.left, ready_at(head_ + 1));
  if (r == Sent::all) pop();
  return r;
}

OutputQueue::Sent OutputQueue::send_view(net::Socket fd, std::string_view bytes, std::size_t& sent,
                                         bool more) {
  while (sent < bytes.size()) {
    const auto n = net::send_bytes(fd, bytes.data() + sent, bytes.size() - sent, more);
    if (n < 0) {
      const int error = net::last_error();
      if (net::interrupted(error)) continue;
      return net::would_block(error) ? Sent::blocked : Sent::failed;
    }
    sent += static_cast<std::size_t>(n);
    spend(static_cast<std::size_t>(n));
  }
  return Sent::all;
}

// Pulls pieces from the source as the socket takes them; holds at most one
// piece at a time.
OutputQueue::Sent OutputQueue::send_source(net::Socket fd, Segment& s) {
  for (;;) {
    if (!s.has_piece) {
      if (budget_ == 0) return Sent::paused;
      s.piece = s.source->next();
      s.piece_sent = 0;
      s.has_piece = true;
      if (s.piece.kind == BodySource::Piece::Kind::end) {
        if (s.left != 0) return Sent::cut_short;  // the body came out short
        pop();
        return Sent::all;
      }
    }
    BodySource::Piece& p = s.piece;
    // The piece that completes the body is the reply's last, unless another
    // follows at once.
    if (p.kind == BodySource::Piece::Kind::bytes) {
      const bool more = s.left > static_cast<std::int64_t>(p.bytes.size()) || ready_at(head_ + 1);
      const Sent r = send_view(fd, p.bytes, s.piece_sent, more);
      if (r != Sent::all) return r;
      s.left -= static_cast<std::int64_t>(p.bytes.size());
    } else {
      const std::int64_t before = p.length;
      const Sent r = send_file_range(fd, p.file->handle(), p.offset, p.length,
                                     s.left > p.length || ready_at(head_ + 1));
      s.left -= before - p.length;
      if (r != Sent::all) return r;
    }
    s.has_piece = false;
  }
}

}  // namespace http
