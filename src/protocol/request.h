#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/body_decoder.h"
#include "protocol/connection_fate.h"

namespace http {

// The field names the server itself looks at. Where their lines are is noted
// while the head is parsed, so looking them up costs no scan.
enum class KnownField : std::uint8_t {
  host,
  connection,
  content_length,
  transfer_encoding,
  trailer,
  pragma,
  cache_control,
  expect,
  if_match,
  if_none_match,
  if_modified_since,
  if_unmodified_since,
  if_range,
  range,
  count,
  none = count,
};

// The header fields of one request. The parser has them written over the
// head's own bytes, each line as a record "name:value\n" with the value
// trimmed and continuation lines joined (a record is never longer than the
// line it comes from), so a head costs no memory beyond its own bytes however
// many fields it has. Names are matched without regard to ASCII case (what
// canonical names amount to for token names); values keep their order of
// arrival and are never split at commas.
class RequestHeaders {
 public:
  struct Field {
    std::string_view name;  // as sent
    std::string_view value;
  };

  // Walks the fields not removed, in order of arrival (added ones last).
  class Iterator {
   public:
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    const Field& operator*() const { return field_; }
    const Field* operator->() const { return &field_; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& o) const { return at_ == o.at_; }

   private:
    friend class RequestHeaders;
    Iterator(const RequestHeaders* fields, std::uint32_t at);
    void settle();  // onto the first record left at or after at_
    const RequestHeaders* fields_;
    std::uint32_t at_;
    std::uint32_t next_ = 0;
    Field field_;
  };

  // --- Reading.
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, total()); }
  bool empty() const { return begin() == end(); }
  // The first value, or empty when there is none.
  std::string_view get(KnownField f) const;
  // Its field lines.
  std::size_t count(KnownField f) const { return known_[index(f)].lines; }
  // Calls fn(value) for every value, in order of arrival.
  template <class Fn>
  void for_each_value(KnownField f, Fn fn) const;

  // --- Changing, once the head is complete. A view of a value taken before
  // stays valid when its field is removed.
  // Drops every line of the field.
  void remove(KnownField f);
  // Drops every line of the field but its first.
  void keep_first(KnownField f);
  // Adds a field of the server's own, after those that came. Name and value
  // are literals, held in a small room of the fields' own that any one such
  // field fits (the compiler checks); false, and nothing added, when earlier
  // ones left too little of it.
  template <std::size_t N, std::size_t V>
  bool add(const char (&name)[N], const char (&value)[V]) {
    // The record is the two texts, ':' and '\n' (the sizes count each NUL).
    static_assert(N + V <= kAddedRoom, "too long for the room of added fields");
    return append_added(std::string_view(name, N - 1), std::string_view(value, V - 1));
  }

  // --- Building, by the parser, while the head arrives. `head` is where the
  // head's first byte is now (the buffer may have moved since the last call).
  // No fields; the header section will begin `at` bytes into the head.
  void start(std::size_t at);
  // A field line; `name` and `value` (trimmed) lie in the head, in the line
  // that was read last.
  void add_line(char* head, std::string_view name, std::string_view value);
  // A continuation line: `more` (trimmed) joins the last value after one
  // space. False when there is no field before it.
  bool continue_last(char* head, std::string_view more);
  // The head is complete and stays at `head` while the fields are read.
  void finish(char* head) { records_ = head + begin_; }
  void clear();

 private:
  static constexpr std::size_t kKnown = static_cast<std::size_t>(KnownField::count);
  static constexpr std::size_t kAddedRoom = 32;
  static constexpr std::uint32_t kNoRecord = UINT32_MAX;
  // Where a known field's lines are: its first record, and how many.
  struct Known {
    std::uint32_t first = kNoRecord;
    std::uint32_t lines = 0;
  };

  static constexpr std::size_t index(KnownField f) { return static_cast<std::size_t>(f); }
  // Records are numbered by their first byte: the head's records first,
  // then the added ones, as if the room followed the head.
  std::uint32_t total() const { return size_ + added_size_; }
  // The record that starts at `at`, and where the next one starts.
  Field read(std::uint32_t at, std::uint32_t& next) const;
  bool removed(std::uint32_t at) const { return *place(at) == '\0'; }
  // A removed record keeps its bytes but for the first, so views of its
  // value stay valid; names are never empty, so no name begins there.
  void mark_removed(std::uint32_t at) { *place(at) = '\0'; }
  const char* place(std::uint32_t at) const {
    return at < size_ ? records_ + at : added_.data() + (at - size_);
  }
  char* place(std::uint32_t at) {
    return at < size_ ? records_ + at : added_.data() + (at - size_);
  }
  static bool is_named(std::string_view name, KnownField f);
  // Calls fn(at, value) for the lines of `f` from its first, while fn
  // returns true.
  template <class Fn>
  void walk(KnownField f, Fn fn) const;
  void note(std::string_view name, std::uint32_t at);
  bool append_added(std::string_view name, std::string_view value);

  char* records_ = nullptr;  // the head's records, once finished
  std::uint32_t begin_ = 0;  // where they start in the head
  std::uint32_t size_ = 0;   // their bytes
  std::array<Known, kKnown> known_{};
  std::uint32_t added_size_ = 0;
  std::array<char, kAddedRoom> added_{};
};

// The request body as the handler sees it. Handlers in this server do not
// read bodies as they go: a handler that wants the body says so up front and
// the connection collects it before the handler runs (see BodyWanted).
class RequestBody {
 public:
  // > 0 the count, 0 at the end of what was collected, < 0 when the body
  // failed (the connection ended early, or the chunked framing is malformed).
  long read(char* buf, std::size_t cap);
  // The handler is done with the body; later reads give the end.
  void close() { closed_ = true; }

  bool closed() const { return closed_; }
  // The end of the body was reached (by the handler, or by the server's own
  // reading).
  bool at_end() const;
  bool failed() const { return decoder.failed(); }
  // Bytes of a fixed-length body not yet read; -1 for a chunked body.
  std::int64_t unread_declared() const;

  // --- Used by the connection. ---
  void reset();
  BodyDecoder decoder;
  std::string collected;  // what the connection collected for the handler
  std::size_t collected_read = 0;

 private:
  bool closed_ = false;
};

// One request; belongs to the connection that read it. The views point into
// the connection's input buffer and stay valid until the reply is finished.
struct Request {
  std::string_view method;     // exact bytes; case matters
  std::string_view target;     // the request target as sent
  std::string_view raw_path;   // path part before percent-decoding ("*" for the asterisk form)
  std::string_view path;       // decoded path: any bytes, not necessarily UTF-8
  std::string_view raw_query;  // after the first '?', undecoded
  std::string_view scheme;     // absolute form only, lower case
  std::string_view url_host;   // authority host[:port] of the absolute and authority forms
  std::string_view host;       // url_host, else the first Host value
  std::string_view proto;      // e.g. "HTTP/1.1"
  int proto_major = 1;
  int proto_minor = 1;
  RequestHeaders header;            // every field except Host
  std::int64_t content_length = 0;  // -1 for chunked
  RequestBody body;
  RequestWish wish;  // what the head says about keeping the connection

  // Storage for the two fields that can differ from the bytes sent.
  std::string path_storage;
  std::string scheme_storage;

  bool proto_at_least(int major, int minor) const {
    return proto_major > major || (proto_major == major && proto_minor >= minor);
  }
  bool asks_close() const { return http::asks_close(wish, proto_at_least(1, 1)); }
};

template <class Fn>
void RequestHeaders::walk(KnownField f, Fn fn) const {
  std::uint32_t left = known_[index(f)].lines;
  for (std::uint32_t at = known_[index(f)].first; left > 0 && at < total();) {
    std::uint32_t next = 0;
    const Field field = read(at, next);
    if (!removed(at) && is_named(field.name, f)) {
      --left;
      if (!fn(at, field.value)) return;
    }
    at = next;
  }
}

template <class Fn>
void RequestHeaders::for_each_value(KnownField f, Fn fn) const {
  walk(f, [&](std::uint32_t, std::string_view value) {
    fn(value);
    return true;
  });
}

}  // namespace http
