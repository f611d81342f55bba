#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/open_file.h"
#include "native_socket.h"
#include "protocol/response_framer.h"

namespace http {

// What a connection has to send, in order: bytes, ranges of open files, and
// bodies made as they are sent. Sending resumes where the socket stopped
// taking bytes.
class OutputQueue final : public ReplySink {
 public:
  // File ranges up to this size are read at once and go out with the bytes
  // around them in one write; larger ones are sent from the file. They are
  // read through OpenFile::shared_read, which shares reads of up to
  // kSmallFile: a larger limit would read such ranges anew every time.
  static constexpr std::int64_t kInlineFile = common::OpenFile::kSmallFile;
  // Byte buffers up to this size are kept for the next replies.
  static constexpr std::size_t kSpareBytes = 8 * 1024;

  OutputQueue() = default;
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  void append(std::string_view bytes) override;
  void append_file(const common::FileRef& file, std::int64_t offset, std::int64_t length) override;
  void append_source(std::unique_ptr<BodySource> source, std::int64_t length) override;
  std::size_t reserve_slot() override;
  void fill_slot(std::size_t slot, std::string_view bytes) override;

  enum class Sent {
    all,        // nothing is left
    blocked,    // the socket takes no more for now (or a slot is not filled yet)
    paused,     // the budget is used up; the rest can go at once
    failed,     // the socket failed
    cut_short,  // a file or body ended before its length: the reply is cut
  };
  // Sends as much as the socket takes without waiting, up to about `budget`
  // bytes, so that one fast reader does not keep its loop from the others.
  Sent send(net::Socket fd, std::size_t budget = SIZE_MAX);

  bool empty() const { return head_ == segs_.size(); }
  // Whether only bytes are queued: no open file, no body made as it goes.
  bool bytes_only() const { return others_ == 0; }
  // Bytes held in memory.
  std::size_t held_bytes() const { return held_; }
  // Drops everything and gives the memory back.
  void clear();

 private:
  struct Segment {
    enum class Kind { bytes, slot, file, source, cut };
    Kind kind = Kind::bytes;
    std::string bytes;  // bytes, and a slot once filled
    std::size_t sent = 0;
    bool filled = false;  // slot
    common::FileRef file;
    std::int64_t offset = 0;
    std::int64_t left = 0;  // file: bytes still to send; source: bytes still owed
    std::unique_ptr<BodySource> source;
    // The source's current piece, partly sent.
    BodySource::Piece piece;
    std::size_t piece_sent = 0;
    bool has_piece = false;
  };

  Segment& push(Segment::Kind kind);
  void drop_last();
  void pop();
  Sent send_bytes(net::Socket fd);
  Sent send_file(net::Socket fd, Segment& s);
  Sent send_source(net::Socket fd, Segment& s);
  Sent send_view(net::Socket fd, std::string_view bytes, std::size_t& sent, bool more);
  // `more_after`: more of the queue follows this range at once.
  Sent send_file_range(net::Socket fd, common::NativeFile file, std::int64_t& offset,
                       std::int64_t& length, bool more_after);
  bool ready_at(std::size_t index) const;
  void spend(std::size_t n);

  std::vector<Segment> segs_;
  std::vector<std::string> spare_;  // emptied byte buffers, for reuse
  std::size_t head_ = 0;
  std::size_t others_ = 0;  // file, source and slot segments
  std::size_t held_ = 0;
  std::size_t budget_ = 0;  // of the send in progress
};

}  // namespace http
