#pragma once

#include <string_view>

#include "protocol/conn_reader.h"
#include "protocol/request.h"

namespace http {

enum class ReadStatus {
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

// Reads one request head from `reader` into `out`, which may be reused across
// the requests of a connection: every field is reset except remote_addr,
// which belongs to the connection. `previous_method` is the method of the
// request before on this connection, or empty.
ReadResult read_request(ConnReader& reader, std::string_view previous_method, Request& out);

// Whether one of the comma-separated elements of `value`, trimmed of spaces
// and tabs, equals `word` ignoring ASCII case.
bool value_lists_word(std::string_view value, std::string_view word);

// Whether `token` occurs in `value` ignoring ASCII case, bounded on each side
// by the start or end of the value, a comma, a space or a tab.
bool value_holds_token(std::string_view value, std::string_view token);

}  // namespace http
