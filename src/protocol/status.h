#pragma once

#include <string>
#include <string_view>

namespace http {

// Reason phrase of a status code, or empty for a code without one.
std::string_view status_text(int code);

// "HTTP/1.1 200 OK\r\n"; codes without a phrase use "%03d status code %d".
void append_status_line(std::string& out, bool http11, int code);

}  // namespace http
