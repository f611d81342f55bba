#pragma once

// What a handler is given besides its request and reply: the state of the
// event loop that runs it, reached explicitly rather than through hidden
// per-thread variables.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/open_file.h"
#include "protocol/http_date.h"
#include "protocol/request.h"
#include "protocol/response_writer.h"

namespace http {

// Opens files for the requests of one pass of a loop: requests for the same
// path handled in the same pass share one outcome, the open file or the
// failure to open it (but for a lack of descriptors, which a close in the
// same pass may mend); the next pass opens anew, so a changed, new or removed
// file is seen at once.
class PassFiles final : public common::FileOpener {
 public:
  explicit PassFiles(common::FileSpares& spares) : spares_(spares) {}
  common::OpenResult open(const std::string& path) override;
  void end_pass();

 private:
  // A handful of names per pass is the common case; a flood of distinct
  // names just opens each.
  static constexpr std::size_t kNamesPerPass = 16;
  // Longer names are not kept, so that their room is not held for good.
  static constexpr std::size_t kLongestKeptName = 1024;
  struct Seen {
    std::string path;
    common::OpenResult outcome;
  };
  common::FileSpares& spares_;
  // Slots keep their path's room from pass to pass; the first `used_` count.
  std::vector<Seen> seen_;
  std::size_t used_ = 0;
};

// One event loop's state for the handlers it runs, one request at a time.
// Each handler is handed it and keeps nothing of it past its return; tests
// make one of their own.
struct LoopContext {
  // First, so that it goes last: the files below close into it.
  common::FileSpares spares;
  PassFiles files{spares};
  DateText date;           // the Date line of every reply
  DateText last_modified;  // the Last-Modified line of file replies
  std::string scratch;     // room to build a request's file path in
};

using Handler = std::function<void(ResponseWriter&, Request&, LoopContext&)>;

// How many body bytes the handler of a request will read. The connection
// collects them (sending "100 Continue" first when the client waits for it)
// before the handler runs, so that the handler never waits; 0 for handlers
// that never read the body, which is every handler of the route table.
using BodyWanted = std::function<std::int64_t(const Request&)>;

}  // namespace http
