#include "serving/error_reply.h"

#include <string>

namespace http {

void send_error_reply(ResponseWriter& w, std::string_view message, int status) {
  HeaderMap& h = w.header_map();
  h.remove("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.write_status(status);
  std::string body;
  body.reserve(message.size() + 1);
  body += message;
  body += '\n';
  // The client may be gone; the connection layer deals with that.
  (void)w.write_body(body);
}

void send_not_found(ResponseWriter& w, const Request&) {
  send_error_reply(w, "404 page not found", 404);
}

}  // namespace http
