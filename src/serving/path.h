#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

struct Request;

// Lexical cleaning of a request path: "/" in front, runs of "/" merged, "."
// and ".." resolved (never above the root), and a final "/" kept when the
// input had one. Percent-escapes are left alone, so "%2E%2E" is no "..".
std::string clean_path(std::string_view path);

// Cleans the "/"-separated segments of a path that starts with "/" and drops
// any final "/" unless the whole path is "/". This is the middle step of
// clean_path, also used on redirect locations.
std::string clean_rooted_segments(std::string_view rooted_path);

// The path of the request in escaped form: the raw path text when every byte
// of it is safe to reuse, else the decoded path encoded anew (into `storage`).
std::string_view escaped_path(const Request& req, std::string& storage);

// Whether clean_path would give `path` back unchanged.
bool is_clean_path(std::string_view path);

// Escapes every byte of a decoded path except ASCII letters, digits and
// -_.~$&+,/:;=@ as "%XX" with upper-case hex digits.
std::string encode_path(std::string_view decoded);

// Replaces & < > " ' by their entities; all other bytes stay.
std::string html_escape(std::string_view text);

}  // namespace http
