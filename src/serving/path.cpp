#include "serving/path.h"

#include <array>
#include <vector>

#include "common/text.h"
#include "protocol/request.h"

namespace http {
namespace {

constexpr bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr std::array<bool, 256> make_table(std::string_view extra) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = is_alnum(static_cast<unsigned char>(c));
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}

// Bytes that let the raw path text be reused as it was sent.
constexpr auto kRawPathSafe = make_table("-._~!$&'()*+,;=:@[]/%");
// Bytes that stay as they are when a decoded path is encoded anew.
constexpr auto kEncodeKeep = make_table("-_.~$&+,/:;=@");

}  // namespace

std::string clean_rooted_segments(std::string_view rooted_path) {
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  while (pos <= rooted_path.size()) {
    std::size_t end = rooted_path.find('/', pos);
    if (end == std::string_view::npos) end = rooted_path.size();
    std::string_view seg = rooted_path.substr(pos, end - pos);
    if (seg == "..") {
      // Rooted: a ".." with nothing before it has nowhere to go and vanishes.
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    pos = end + 1;
  }
  if (kept.empty()) return "/";
  std::string out;
  out.reserve(rooted_path.size());
  for (std::string_view seg : kept) {
    out += '/';
    out += seg;
  }
  return out;
}

std::string clean_path(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path.front() != '/') {
    rooted.reserve(path.size() + 1);
    rooted += '/';
  }
  rooted += path;
  std::string out = clean_rooted_segments(rooted);
  if (rooted.back() == '/' && out != "/") out += '/';
  return out;
}

std::string encode_path(std::string_view decoded) {
  return common::percent_encode(decoded, kEncodeKeep, common::HexCase::upper);
}

std::string_view escaped_path(const Request& req, std::string& storage) {
  for (unsigned char c : req.raw_path) {
    if (!kRawPathSafe[c]) {
      storage = encode_path(req.path);
      return storage;
    }
  }
  return req.raw_path;
}

bool is_clean_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Every segment after the first "/" must be a real name: not empty (a run
  // of "/" or, but for the last, a final "/"), ".", or "..".
  std::size_t pos = 1;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(pos, end - pos);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && end != path.size()) return false;  // "//"
    pos = end + 1;
  }
  return true;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace http
