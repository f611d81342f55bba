#include "script/script_name.h"

namespace script {
namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// Moves past one separator at `pos` (if there is one) and the piece after it.
std::size_t skip_piece(std::string_view p, std::size_t pos) {
  if (pos < p.size() && is_separator(p[pos])) ++pos;
  while (pos < p.size() && !is_separator(p[pos])) ++pos;
  return pos;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Length of the volume prefix at the front of `p`, 0 when there is none.
std::size_t volume_prefix_length(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':') return 2;
  if (p.empty() || !is_separator(p[0])) return 0;

  const bool two_separators = p.size() >= 2 && is_separator(p[1]);
  const bool question_form =
      p.size() >= 3 && p[1] == '?' && p[2] == '?' && (p.size() == 3 || is_separator(p[3]));
  if (!two_separators && !question_form) return 0;

  const bool device = question_form || (p.size() >= 3 && (p[2] == '.' || p[2] == '?') &&
                                        (p.size() == 3 || is_separator(p[3])));
  if (!device) {
    // \\server\share
    std::size_t pos = skip_piece(p, 1);
    return skip_piece(p, pos);
  }
  // \\.\name, \\?\name, \??\name; the UNC device form also spans server and share.
  std::size_t name_start = 4;
  std::size_t pos = skip_piece(p, 3);
  if (name_start <= pos && equals_ignoring_case(p.substr(name_start, pos - name_start), "UNC")) {
    pos = skip_piece(p, pos);
    pos = skip_piece(p, pos);
  }
  return pos;
}

}  // namespace

std::string script_name_from_path(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  path.remove_prefix(volume_prefix_length(path));
  // From the end, one byte at a time (find_last_of searches its set at each).
  std::size_t start = path.size();
  while (start > 0 && !is_separator(path[start - 1])) --start;
  std::string_view name = path.substr(start);
  if (name.empty()) return "\\";
  return std::string(name);
}

void script_path_for(std::string_view folder, std::string_view name, char separator,
                     std::string& out) {
  auto separates = [separator](char c) { return c == '/' || c == separator; };
  while (folder.size() > 1 && separates(folder.back())) folder.remove_suffix(1);
  if (name == ".") {
    out.assign(folder);
  } else if (name == "..") {
    std::size_t cut = folder.size();
    while (cut > 0 && !separates(folder[cut - 1])) --cut;
    if (cut == 0) {
      out.clear();
      out.push_back('.');  // (assign(".") draws a false -Wrestrict from g++ 12)
    } else {
      out.assign(folder.substr(0, cut == 1 ? 1 : cut - 1));
    }
  } else {
    out.assign(folder);
    out += separator;
    out += name;
  }
}

}  // namespace script
