#pragma once

#include <string_view>

#include "protocol/response_writer.h"

namespace http {

struct Request;

// Answers with `status` and a plain-text body of `message` plus one line feed.
// A length the caller set earlier is dropped (the writer states the real one),
// the content type is forced to UTF-8 plain text, and every other header the
// caller set is sent unchanged. A failed body write is not reported.
void send_error_reply(ResponseWriter& w, std::string_view message, int status);

// The reply for requests that no route takes and no redirect applies to.
void send_not_found(ResponseWriter& w, const Request& req);

}  // namespace http
