#pragma once

#include <cstdint>
#include <string>

#include "protocol/header_map.h"
#include "protocol/request_body.h"

namespace http {

// One request as read from a connection; belongs to the thread serving it.
struct Request {
  std::string method;        // exact bytes; case matters
  std::string target;        // the request target as sent
  std::string raw_path;      // path part before percent-decoding ("*" for the asterisk form)
  std::string path;          // decoded path: any bytes, not necessarily UTF-8
  std::string raw_query;     // after the first '?', undecoded
  std::string scheme;        // absolute form only, lower case
  std::string url_host;      // authority host[:port] of absolute/authority forms
  std::string host;          // url_host, else the first Host value
  std::string proto;         // e.g. "HTTP/1.1"
  int proto_major = 1;
  int proto_minor = 1;
  HeaderMap header;          // every field except Host
  std::string remote_addr;   // "1.2.3.4:5678" or "[::1]:5678"
  std::int64_t content_length = 0;  // -1 for chunked
  RequestBody body;
  bool close = false;        // asks to close after the reply
  bool keep_alive = false;   // HTTP/1.0 asks for keep-alive

  bool proto_at_least(int major, int minor) const {
    return proto_major > major || (proto_major == major && proto_minor >= minor);
  }
};

}  // namespace http
