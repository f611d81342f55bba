#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/body_decoder.h"
#include "protocol/connection_fate.h"
#include "protocol/header_map.h"

namespace http {

// The field names the server itself looks at. Their first line is noted while
// the head is parsed, so looking them up costs no scan.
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

// Which known field a name is (ASCII case ignored), or KnownField::none.
KnownField classify_field(std::string_view name);

// The header fields of one request. They stay where the parser left them in
// the connection's input buffer, as records "name:value\n" with the value
// trimmed and continuation lines joined, so a head costs no memory beyond its
// own bytes however many fields it has. Names are matched without regard to
// ASCII case (what canonical names amount to for token names); values keep
// their order of arrival and are never split at commas.
class RequestHeaders {
 public:
  // The first value, or empty when there is none.
  std::string_view get(std::string_view name) const;
  std::string_view get(KnownField f) const;
  bool has(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // Calls fn(value) for every value of the name, in order of arrival.
  template <class Fn>
  void for_each_value(std::string_view name, Fn fn) const;

  // Appends a field (copied). The parser never needs this; tests and
  // requests made by hand do.
  void add(std::string_view name, std::string_view value);
  // Drops every line of the name.
  void remove(std::string_view name);
  void clear();

  struct Entry {
    std::string name;  // canonical: "content-length" -> "Content-Length"
    std::vector<std::string> values;
  };
  // Every field by canonical name in ascending byte order, for inspection.
  std::vector<Entry> entries() const;

  // --- Used by the parser. ---
  // Takes the records the parser wrote in place; `first` holds, for each
  // known field, the offset of its first record plus one (0 for none).
  void attach(char* records, std::size_t size,
              const std::array<std::uint32_t, static_cast<std::size_t>(KnownField::count)>& first);
  // Adds "Cache-Control: no-cache" without touching the records (the one
  // field the parser adds, to a request that has no Cache-Control).
  void add_cache_control_no_cache() { no_cache_added_ = true; }
  // Drops every line of a known field but its first (equal repeated lines
  // merged into one).
  void keep_first_line(KnownField f);
  // Drops the first line of a known field (its only one, when the parser
  // counted just one).
  void remove_first_line(KnownField f);

 private:
  struct Record {
    std::string_view name;
    std::string_view value;
  };
  // Reads the record at `off` of `region`; returns the offset after it.
  static std::size_t read_record(std::string_view region, std::size_t off, Record& out);
  template <class Fn>
  void scan(std::string_view name, Fn fn) const;
  void mark_removed(std::string_view name, char* region, std::size_t size);

  char* records_ = nullptr;
  std::size_t size_ = 0;
  std::array<std::uint32_t, static_cast<std::size_t>(KnownField::count)> first_{};
  std::string added_;  // records added by add()
  bool no_cache_added_ = false;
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
void RequestHeaders::scan(std::string_view name, Fn fn) const {
  auto walk = [&](std::string_view region) {
    for (std::size_t off = 0; off < region.size();) {
      Record r;
      off = read_record(region, off, r);
      if (!r.name.empty() && r.name.size() == name.size()) fn(r);
    }
  };
  walk(std::string_view(records_, size_));
  walk(added_);
}

template <class Fn>
void RequestHeaders::for_each_value(std::string_view name, Fn fn) const {
  KnownField f = classify_field(name);
  if (f == KnownField::cache_control && no_cache_added_) {
    fn(std::string_view("no-cache"));
    return;
  }
  scan(name, [&](const Record& r) {
    if (field_name_equals(r.name, name)) fn(r.value);
  });
}

}  // namespace http
