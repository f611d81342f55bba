/*
 * Prefixes a message with the local time and writes it to standard error, one line per call, with
 * a process-wide mutex serializing the writes.
 */
#include "common/log_writer.h"

#include <cstdio>
#include <mutex>

#include "common/console.h"

namespace common {
namespace {
std::mutex g_log_lock;
}

std::string format_log_line(std::string_view message, std::time_t when) {
  const std::tm tm = local_time(when);
  char prefix[32];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(prefix, static_cast<std::size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void write_log_line(std::string_view message) {
  // The line is formatted before the lock is taken.
  std::string line = format_log_line(message, std::time(nullptr));
  std::lock_guard<std::mutex> lock(g_log_lock);
  write_standard_error(line);
}

}  // namespace common
