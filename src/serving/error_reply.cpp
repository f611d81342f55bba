#include "serving/error_reply.h"

#include <cstring>
#include <string>

namespace http {

void send_error_reply(ResponseWriter& w, std::string_view message, int status) {
  HeaderMap& h = w.header_map();
  h.remove("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.write_status(status);
  // The message and its line feed in one write; short ones built on the stack.
  char stack[256];
  std::string heap;
  std::string_view body;
  if (message.size() < sizeof stack) {
    std::memcpy(stack, message.data(), message.size());
    stack[message.size()] = '\n';
    body = std::string_view(stack, message.size() + 1);
  } else {
    heap.reserve(message.size() + 1);
    heap += message;
    heap += '\n';
    body = heap;
  }
  // The client may be gone; the connection layer deals with that.
  (void)w.write_body(body);
}

void send_not_found(ResponseWriter& w, const Request&) {
  send_error_reply(w, "404 page not found", 404);
}

}  // namespace http
