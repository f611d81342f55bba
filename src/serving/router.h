#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/response_writer.h"
#include "serving/loop_context.h"

namespace http {

struct Request;

// The routes of a server. Start-up registers them and then freezes the
// table before serving begins; from then on nothing changes it, so every
// loop reads it at once without a lock (starting the loops' threads is what
// hands them the finished table).
class RouteTable {
 public:
  // Adds a route. The pattern begins with "/" and is read as "/"-separated
  // literal segments (each percent-decoded here); a final "/" makes the route
  // a prefix route whose rest matches whatever follows, nothing included.
  // Returns false, and adds nothing, for a pattern that does not begin with
  // "/", holds a malformed percent-escape, or comes with an empty handler,
  // and once the table is frozen.
  bool register_route(std::string_view pattern, Handler handler);

  // Ends registration: called once start-up has registered every route,
  // before the table is shared with serving.
  void freeze() { frozen_ = true; }

  // Runs exactly one of: the matching route's handler, a 301 redirect to the
  // canonical path, a 400 for the target "*", or the not-found reply.
  void route_request(ResponseWriter& w, Request& req, LoopContext& ctx) const;

  struct Route {
    std::vector<std::string> literals;  // decoded segment texts
    bool has_rest = false;
    Handler handler;
  };

 private:
  struct Lookup {
    const Handler* handler = nullptr;  // of the narrowest match, if any
    bool exact = false;                // some route matches exactly
    bool exact_with_slash = false;     // some route would, with a "/" appended
  };
  Lookup look_up(std::string_view path) const;

  std::vector<Route> routes_;
  bool frozen_ = false;
};

// A redirect to a path-absolute `location`. Bytes of 0x80 and above in the
// Location header are escaped with lower-case hex; a short HTML body is sent
// only to GET.
void send_redirect(ResponseWriter& w, const Request& req, std::string_view location, int status);

}  // namespace http
