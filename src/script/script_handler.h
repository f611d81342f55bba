#pragma once

#include <string>

#include "protocol/request.h"
#include "protocol/response_writer.h"
#include "serving/loop_context.h"

namespace script {

// Serves GET /scripts/NAME from one folder: the file response for a script
// that opens, otherwise one of the fixed error replies. Keeps no state
// between requests.
class ScriptHandler {
 public:
  // `folder` is used as given on every request (a relative one against the
  // working directory of that moment).
  explicit ScriptHandler(std::string folder) : folder_(std::move(folder)) {}

  void operator()(http::ResponseWriter& w, http::Request& req, http::LoopContext& ctx) const;

 private:
  std::string folder_;
};

}  // namespace script
