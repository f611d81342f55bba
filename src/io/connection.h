#pragma once

// Internals of connection handling shared by the accept loop and the tests.

#include <cstdint>
#include <string>
#include <string_view>

namespace http {

// The fixed replies to heads that request parsing rejects.
std::string raw_head_too_large_reply();
std::string raw_unsupported_transfer_coding_reply();
std::string raw_rejection_reply(int code, std::string_view reason);
std::string raw_bad_request_reply();

// The host's text for an errno value.
std::string system_message(int err);

}  // namespace http
