/*
 * Classifies the field names the server looks at and keeps a request's fields as records written
 * over the head's own bytes, with a small room for added fields. While the head arrives, add_line
 * and continue_last write records and note stores each known field's first record and line count;
 * finish then fixes where the records are read from. A removed record has its first byte set to
 * NUL, and the iterator, walk and read skip it. RequestBody hands out the bytes the connection
 * collected.
 */
#include "protocol/request.h"

#include <algorithm>
#include <cstring>

#include "common/text.h"

namespace http {

using common::iequals;

namespace {

// Which known field a name is (ASCII case ignored), or KnownField::none.
KnownField classify_field(std::string_view name) {
  // Switching on the length first costs each name at most two case-insensitive comparisons.
  switch (name.size()) {
    case 4:
      return iequals(name, "Host") ? KnownField::host : KnownField::none;
    case 5:
      return iequals(name, "Range") ? KnownField::range : KnownField::none;
    case 6:
      if (iequals(name, "Pragma")) return KnownField::pragma;
      return iequals(name, "Expect") ? KnownField::expect : KnownField::none;
    case 7:
      return iequals(name, "Trailer") ? KnownField::trailer : KnownField::none;
    case 8:
      if (iequals(name, "If-Match")) return KnownField::if_match;
      return iequals(name, "If-Range") ? KnownField::if_range : KnownField::none;
    case 10:
      return iequals(name, "Connection") ? KnownField::connection : KnownField::none;
    case 13:
      if (iequals(name, "Cache-Control")) return KnownField::cache_control;
      return iequals(name, "If-None-Match") ? KnownField::if_none_match : KnownField::none;
    case 14:
      return iequals(name, "Content-Length") ? KnownField::content_length : KnownField::none;
    case 17:
      if (iequals(name, "Transfer-Encoding")) return KnownField::transfer_encoding;
      return iequals(name, "If-Modified-Since") ? KnownField::if_modified_since : KnownField::none;
    case 19:
      return iequals(name, "If-Unmodified-Since") ? KnownField::if_unmodified_since
                                                  : KnownField::none;
    default:
      return KnownField::none;
  }
}

// Writes `s` to `dst`, which may overlap it but never lies ahead of it;
// returns the byte after it.
char* put(char* dst, std::string_view s) {
  // memmove, not memcpy, because a record is written over the line it comes from.
  std::memmove(dst, s.data(), s.size());
  return dst + s.size();
}

}  // namespace

bool RequestHeaders::is_named(std::string_view name, KnownField f) {
  return classify_field(name) == f;
}

RequestHeaders::Iterator::Iterator(const RequestHeaders* fields, std::uint32_t at)
    : fields_(fields), at_(at) {
  settle();
}

void RequestHeaders::Iterator::settle() {
  // Each record is read to learn where the next starts; the loop stops on the first one not
  // removed, or at total(), which equals end().
  for (; at_ < fields_->total(); at_ = next_) {
    field_ = fields_->read(at_, next_);
    if (!fields_->removed(at_)) return;
  }
}

RequestHeaders::Iterator& RequestHeaders::Iterator::operator++() {
  at_ = next_;
  settle();
  return *this;
}

RequestHeaders::Field RequestHeaders::read(std::uint32_t at, std::uint32_t& next) const {
  const char* p = place(at);
  // Bounds the search to the head's records or to the added room, whichever holds `at`.
  const std::size_t left = at < size_ ? size_ - at : total() - at;
  // Every record ends in a line feed, and no name holds a ':'.
  const char* nl = static_cast<const char*>(std::memchr(p, '\n', left));
  const char* colon =
      static_cast<const char*>(std::memchr(p, ':', static_cast<std::size_t>(nl - p)));
  // For "Host:a\n" at 0, next is 7.
  next = at + static_cast<std::uint32_t>(nl - p) + 1;
  return Field{{p, static_cast<std::size_t>(colon - p)},
               {colon + 1, static_cast<std::size_t>(nl - colon - 1)}};
}

std::string_view RequestHeaders::get(KnownField f) const {
  const std::uint32_t at = known_[index(f)].first;
  if (at == kNoRecord) return {};
  std::uint32_t next = 0;
  return read(at, next).value;
}

void RequestHeaders::note(std::string_view name, std::uint32_t at) {
  const KnownField f = classify_field(name);
  if (f == KnownField::none) return;
  Known& k = known_[index(f)];
  // Only the first line's offset is kept; every line, duplicates included, is counted.
  if (k.first == kNoRecord) k.first = at;
  ++k.lines;
}

void RequestHeaders::start(std::size_t at) {
  clear();
  begin_ = static_cast<std::uint32_t>(at);
}

void RequestHeaders::add_line(char* head, std::string_view name, std::string_view value) {
  // Classified before the record is written over the line.
  note(name, size_);
  char* const base = head + begin_;
  char* w = put(base + size_, name);
  *w++ = ':';
  w = put(w, value);
  *w++ = '\n';
  // For name "Host" and value "a", size_ grows by 7.
  size_ = static_cast<std::uint32_t>(w - base);
}

bool RequestHeaders::continue_last(char* head, std::string_view more) {
  if (size_ == 0) return false;
  char* const base = head + begin_;
  // "X:a\n" joined with "b" becomes "X:a b\n".
  char* w = base + size_ - 1;  // over the last record's line feed
  *w++ = ' ';
  w = put(w, more);
  *w++ = '\n';
  size_ = static_cast<std::uint32_t>(w - base);
  return true;
}

bool RequestHeaders::append_added(std::string_view name, std::string_view value) {
  // A record needs name + value + 2 bytes; with 20 of 32 used, a 4-byte name and a 7-byte value
  // need 13 and are refused.
  if (kAddedRoom - added_size_ < name.size() + value.size() + 2) return false;
  // Added records are numbered as if the room followed the head's records.
  const std::uint32_t at = total();
  char* w = put(added_.data() + added_size_, name);
  *w++ = ':';
  w = put(w, value);
  *w++ = '\n';
  added_size_ = static_cast<std::uint32_t>(w - added_.data());
  note(name, at);
  return true;
}

void RequestHeaders::remove(KnownField f) {
  Known& k = known_[index(f)];
  // One line needs no walk: its first record is the only one.
  if (k.lines == 1) {
    mark_removed(k.first);
  } else if (k.lines > 1) {
    walk(f, [this](std::uint32_t at, std::string_view) {
      mark_removed(at);
      return true;
    });
  }
  // get then returns empty and count 0 for this field.
  k = Known{};
}

void RequestHeaders::keep_first(KnownField f) {
  Known& k = known_[index(f)];
  // With fewer than two lines there is nothing to drop.
  if (k.lines < 2) return;
  walk(f, [this, first = k.first](std::uint32_t at, std::string_view) {
    if (at != first) mark_removed(at);
    return true;
  });
  k.lines = 1;
}

void RequestHeaders::clear() {
  // Records cannot be read until finish sets this again.
  records_ = nullptr;
  begin_ = size_ = added_size_ = 0;
  known_.fill(Known{});
}

long RequestBody::read(char* buf, std::size_t cap) {
  if (closed_ || cap == 0) return 0;
  const std::size_t left = collected.size() - collected_read;
  // Once the collected bytes are used up, a failed decoder gives -1, otherwise 0.
  if (left == 0) return decoder.failed() ? -1 : 0;
  const std::size_t n = std::min(cap, left);
  std::memcpy(buf, collected.data() + collected_read, n);
  collected_read += n;
  return static_cast<long>(n);
}

bool RequestBody::at_end() const {
  // Both the decoder must be done and the handler must have read every collected byte.
  return decoder.done() && collected_read == collected.size();
}

std::int64_t RequestBody::unread_declared() const {
  return decoder.remaining();
}

void RequestBody::reset() {
  // Clears all of the body's state: decoder, collected bytes, read position and the closed flag.
  decoder.reset_empty();
  collected.clear();
  collected_read = 0;
  closed_ = false;
}

}  // namespace http
