#pragma once

#include <string>
#include <string_view>

#include "invariants.h"
#include "serving/sniff.h"

namespace fuzz {

constexpr std::size_t kSniffWindow = 512;

// The type is never empty and only the first 512 bytes count: the data as
// given, its first 512 bytes alone, and those followed by other bytes must
// all get the same type.
inline std::string check_sniff_input(std::string_view data) {
  const std::string_view type = http::sniff_content_type(data);
  if (type.empty()) return "empty type for " + printable(data.substr(0, 64));
  if (data.size() < kSniffWindow) return {};

  const std::string_view head = data.substr(0, kSniffWindow);
  std::string other_tail(head);
  other_tail += std::string_view("\0\x01\xFF<html>", 9);
  for (std::string_view variant : {head, std::string_view(other_tail)}) {
    const std::string_view again = http::sniff_content_type(variant);
    if (again != type) {
      return "the bytes after the first 512 change the type from " + printable(type) + " to " +
             printable(again) + " for " + printable(data.substr(0, 64));
    }
  }
  return {};
}

}  // namespace fuzz
