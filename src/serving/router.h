#pragma once

#include <string_view>

#include "protocol/response_writer.h"

namespace http {

struct Request;

// Adds a route. The pattern begins with "/" and is read as "/"-separated
// literal segments (each percent-decoded here); a final "/" makes the route a
// prefix route whose rest matches whatever follows, nothing included.
// Returns false, and adds nothing, for a pattern that does not begin with "/",
// holds a malformed percent-escape, or comes with an empty handler.
// Routes are registered before the server listens and only read afterwards.
bool register_route(std::string_view pattern, Handler handler);

// Runs exactly one of: the matching route's handler, a 301 redirect to the
// canonical path, a 400 for the target "*", or the not-found reply.
void route_request(ResponseWriter& w, Request& req);

// A redirect to a path-absolute `location`. Bytes of 0x80 and above in the
// Location header are escaped with lower-case hex; a short HTML body is sent
// only to GET.
void send_redirect(ResponseWriter& w, const Request& req, std::string_view location, int status);

// Empties the table so that each test starts from a known set of routes.
void clear_routes_for_testing();

}  // namespace http
