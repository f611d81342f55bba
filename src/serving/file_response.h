#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/open_file.h"
#include "protocol/http_date.h"
#include "protocol/response_writer.h"

namespace http {

struct Request;

// An opened file that can be read sequentially and positioned. The caller
// owns it; the file response never closes it.
class SeekableFile {
 public:
  virtual ~SeekableFile() = default;

  // Reads at the current position: the count, 0 at the end, -1 on failure.
  virtual std::int64_t read(char* buf, std::size_t size) = 0;
  // Positions at an absolute offset from the start.
  virtual bool seek(std::int64_t offset) = 0;
  // Positions at the end and returns that offset, the size.
  virtual std::optional<std::int64_t> seek_end() = 0;
  // The host's text for the last failed operation.
  virtual std::string last_error() const = 0;
  // The open file, for the writer's bulk path: it stays open while its
  // bytes wait to be sent.
  virtual common::FileRef share() const = 0;
};

// A SeekableFile over an open file. Only a regular file can be positioned or
// read: a folder, FIFO or device would either produce nonsense sizes or hold
// up the connection, so for those every read and positioning fails as if the
// file could not seek (also for devices that could).
class SeekableOpenFile : public SeekableFile {
 public:
  // The size is the one examination's; the position is kept here and reads
  // are offset-based, so positioning costs no system call. A reported size
  // of 0 is measured by positioning at the end instead.
  explicit SeekableOpenFile(common::FileRef file)
      : file_(std::move(file)), regular_(file_->info().regular), size_(file_->info().size) {}

  std::int64_t read(char* buf, std::size_t size) override;
  bool seek(std::int64_t offset) override;
  std::optional<std::int64_t> seek_end() override;
  std::string last_error() const override;
  common::FileRef share() const override { return file_; }

 private:
  common::FileRef file_;
  bool regular_;
  std::int64_t size_;
  std::int64_t offset_ = 0;
  int last_error_ = 0;  // the host's code
};

// Removes the validator and encoding headers (so a failure never claims a
// date or encoding for a body it does not have) and sends the error reply.
void send_file_error(ResponseWriter& w, std::string_view message, int status);

// The 304 reply: no type, length or encoding; Last-Modified stays unless an
// entity tag is set.
void send_not_modified(ResponseWriter& w);

struct PreconditionResult {
  bool finished = false;   // a 304 or 412 has been sent
  std::string_view range;  // the Range value to honour (a view of the request), empty for none
};

// Checks the conditional headers (first value of each) against the
// modification time and finishes the reply with 304 or 412 when they say so.
PreconditionResult evaluate_preconditions(ResponseWriter& w, const Request& req,
                                          Timestamp mod_time);

// Sends an opened script: content type, size, validators, conditional and
// range handling, then the body. `script_name` only supplies the extension.
// `dates` writes the Last-Modified text.
void send_file_response(ResponseWriter& w, const Request& req, std::string_view script_name,
                        Timestamp mod_time, SeekableFile& file, DateText& dates);

}  // namespace http
