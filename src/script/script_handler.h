#pragma once

#include "protocol/request.h"
#include "protocol/response_writer.h"

namespace script {

// Serves GET /scripts/NAME from the script folder: the file response for a
// script that opens, otherwise one of the fixed error replies.
void handle_script_request(http::ResponseWriter& w, http::Request& req);

}  // namespace script
