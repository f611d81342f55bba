#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/body_decoder.h"
#include "protocol/request.h"

namespace http {

enum class ReadStatus {
  need_more,                    // the head is not complete yet: read more and call again
  ok,                           // a request was read; its body is set up on Request::body
  end_of_input,                 // nothing arrived before the end, or a read failed
  head_too_large,               // the head allowance ran out
  unsupported_transfer_coding,  // Transfer-Encoding other than one "chunked" line
  rejected,                     // see code and reason
  bad_request,                  // every other malformed head
};

struct ReadResult {
  ReadStatus status;
  int code = 0;             // only for `rejected`
  std::string_view reason;  // only for `rejected`; a static text
};

// The input side of one connection: its buffer, the allowance of each head,
// the parsing of heads and the decoding of bodies. It does no I/O: the caller
// reads from the connection into read_space(), commits what arrived, and
// asks again.
//
// A request's fields are views into the buffer; they stay valid until
// release_request(), and the buffer never moves under them.
class RequestReader {
 public:
  // Bytes per read from the connection.
  static constexpr std::size_t kBlock = 4096;
  // New bytes a request head may pull from the connection; bytes already
  // buffered when the head starts are free.
  static constexpr std::size_t kHeadAllowance = 1048576 + 4096;
  // Line ends skipped before a head that follows a POST: some clients end a
  // POST body with a CR LF (or two) that no length covers.
  static constexpr std::size_t kStrayLineEnds = 4;
  // A buffer that grew past this is given back when the connection is reset.
  static constexpr std::size_t kKeptBuffer = 4 * kBlock;

  RequestReader() = default;
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // --- Input.
  // Room for the next read: one block, and while a head is being read no
  // more than its allowance leaves (empty once that is used up).
  std::span<char> read_space();
  void commit(std::size_t n);
  // The connection ended; `failed` when a read failed rather than ended.
  void end_input(bool failed);
  bool input_ended() const { return ended_; }
  // Bytes read from the connection and not used yet.
  std::size_t buffered() const { return end_ - pos_; }
  std::string_view unread() const { return {buf_ + pos_, end_ - pos_}; }

  // --- Heads.
  // Reads the next request head into `out` as far as the buffered bytes go.
  // `after_post`: the request before it on this connection was a POST (up
  // to kStrayLineEnds stray line ends are then skipped). Call again after more input
  // while the status is need_more.
  ReadResult read_head(bool after_post, Request& out);

  // --- The body of the request just read.
  // Decodes from the buffered bytes (at most `max` bytes of data) and drops
  // what it used; the data view stays valid until the next call on this
  // reader.
  BodyDecoder::Step decode_body(BodyDecoder& decoder, std::size_t max = SIZE_MAX);

  // The request's views are no longer needed: its head bytes may go.
  void release_request();
  // Ready for another connection: nothing buffered, nothing read; a buffer
  // of ordinary size is kept for it.
  void reset();
  // Bytes of memory held (the buffer), for the tests of buffer growth.
  std::size_t capacity() const { return cap_; }

 private:
  struct Span {
    std::uint32_t off = 0, len = 0;  // relative to the head's first byte
  };
  // Where the parse of the current head stands; offsets are relative to
  // head_, so the buffer may move while the head is incomplete. The fields
  // are built on the request itself.
  struct HeadState {
    enum class Phase { idle, skip, request_line, fields } phase = Phase::idle;
    std::size_t skipped = 0;     // stray line ends skipped after a POST
    std::size_t line_start = 0;  // first byte of the line being read
    std::size_t scan = 0;        // where to look for the next line feed
    Span method, target, version;
    // The target's parts, found when the request line was checked.
    Span raw_path, raw_query, url_host, scheme;
    bool name_with_space = false;
    std::size_t allowance = 0;  // new bytes this head may still read
  };

  void make_room(std::size_t want);
  void grow(std::size_t need);
  ReadResult parse_lines(Request& out);
  bool skip_stray_line_ends();
  ReadResult unfinished(std::size_t avail) const;
  bool request_line(std::string_view text, std::size_t line_end, RequestHeaders& fields);
  ReadResult field_line(char* line, std::size_t len, RequestHeaders& fields);
  ReadResult complete(std::size_t head_len, Request& out);
  void make_views(std::size_t head_len, Request& out);
  ReadResult framing(Request& out);
  void connection_wish(Request& out) const;
  ReadResult failure(ReadResult r) const;

  char* buf_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t pin_ = 0;   // end of the head bytes a live request still views
  std::size_t head_ = 0;  // first byte of the head being read
  std::size_t pos_ = 0;   // first unread byte
  std::size_t end_ = 0;   // one past the last buffered byte
  bool ended_ = false;
  bool failed_ = false;
  bool live_ = false;  // a request's views point into the buffer
  HeadState h_;
};

// Whether one of the comma-separated elements of `value`, trimmed of spaces
// and tabs, equals `word` ignoring ASCII case.
bool value_lists_word(std::string_view value, std::string_view word);

// Whether `token` occurs in `value` ignoring ASCII case, bounded on each side
// by the start or end of the value, a comma, a space or a tab.
bool value_holds_token(std::string_view value, std::string_view token);

}  // namespace http
