#pragma once

// The replies the server makes itself rather than a handler: the fixed raw
// replies to heads that request parsing rejects, the 417 to an Expect it
// does not meet, and the reply to OPTIONS "*".

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/request.h"
#include "protocol/response_framer.h"

namespace http {

std::string raw_head_too_large_reply();
std::string raw_unsupported_transfer_coding_reply();
std::string raw_rejection_reply(int code, std::string_view reason);
std::string raw_bad_request_reply();

// The body OPTIONS "*" may carry; a longer one is not read to its end.
inline constexpr std::int64_t kOptionsBodyLimit = 4096;

// OPTIONS with the target "*", which the server answers itself.
bool is_options_asterisk(const Request& req);

// An Expect other than 100-continue: 417, and the connection closes.
void reply_expectation_failed(ResponseWriter& w);

// OPTIONS "*": an empty 200. The body has been collected up to one byte past
// its limit; more than the limit closes the connection after a linger.
void reply_options_asterisk(ResponseFramer& w, Request& req);

}  // namespace http
