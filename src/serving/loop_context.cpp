/*
 * Opens files for one loop pass through a small path-keyed table: a repeat path gets the stored
 * outcome, and end_pass drops the outcomes but keeps each slot's string room.
 */
#include "serving/loop_context.h"

namespace http {

common::OpenResult PassFiles::open(const std::string& path) {
  for (std::size_t i = 0; i < used_; ++i)
    if (seen_[i].path == path) return seen_[i].outcome;
  common::OpenResult r = common::open_file(path, &spares_);
  // Failures from a lack of resources are not stored, so a later open of the same path may
  // succeed.
  const bool lasting =
      r.failure == common::OpenResult::Failure::none ||
      (r.failure == common::OpenResult::Failure::open && !common::lacks_resources(r.error));
  if (!lasting || used_ == kNamesPerPass || path.size() > kLongestKeptName) return r;
  if (used_ == seen_.size()) seen_.emplace_back();
  seen_[used_].path.assign(path);
  seen_[used_].outcome = r;
  ++used_;
  return r;
}

void PassFiles::end_pass() {
  // The files close (once no reply holds them); the room for names stays.
  for (std::size_t i = 0; i < used_; ++i) seen_[i].outcome = {};
  used_ = 0;
}

}  // namespace http
