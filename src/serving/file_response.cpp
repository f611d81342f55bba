#include "serving/file_response.h"

#include <vector>

#include "common/system_error.h"
#include "protocol/request.h"
#include "serving/conditions.h"
#include "serving/content_type.h"
#include "serving/error_reply.h"
#include "serving/multipart_source.h"
#include "serving/ranges.h"
#include "serving/sniff.h"

namespace http {

std::int64_t SeekableOpenFile::read(char* buf, std::size_t size) {
  if (!regular_) {
    last_error_ = common::kErrorNotSeekable;
    return -1;
  }
  const std::int64_t n = common::read_at(file_->handle(), buf, size, offset_);
  if (n < 0) {
    last_error_ = common::last_system_error();
    return -1;
  }
  offset_ += n;
  return n;
}

bool SeekableOpenFile::seek(std::int64_t offset) {
  if (!regular_) {
    last_error_ = common::kErrorNotSeekable;
    return false;
  }
  if (offset < 0) {
    last_error_ = common::kErrorInvalidArgument;
    return false;
  }
  offset_ = offset;
  return true;
}

std::optional<std::int64_t> SeekableOpenFile::seek_end() {
  if (!regular_) {
    last_error_ = common::kErrorNotSeekable;
    return std::nullopt;
  }
  if (size_ == 0) {
    // The status query says 0 for files whose length it does not know
    // (/proc and the like); only positioning at the end tells, and for some
    // of them it fails.
    const std::int64_t end = common::size_at_end(file_->handle());
    if (end < 0) {
      last_error_ = common::last_system_error();
      return std::nullopt;
    }
    size_ = end;
  }
  offset_ = size_;
  return size_;
}

std::string SeekableOpenFile::last_error() const {
  return common::system_message(last_error_);
}

void send_file_error(ResponseWriter& w, std::string_view message, int status) {
  HeaderMap& h = w.header_map();
  h.remove("Cache-Control");
  h.remove("Content-Encoding");
  h.remove("Etag");
  h.remove("Last-Modified");
  send_error_reply(w, message, status);
}

void send_not_modified(ResponseWriter& w) {
  HeaderMap& h = w.header_map();
  h.remove("Content-Type");
  h.remove("Content-Length");
  h.remove("Content-Encoding");
  if (!h.get("Etag").empty()) h.remove("Last-Modified");
  w.write_status(304);
}

PreconditionResult evaluate_preconditions(ResponseWriter& w, const Request& req,
                                          Timestamp mod_time) {
  const RequestHeaders& in = req.header;
  PreconditionInput input;
  input.method = req.method;
  input.if_match = in.get(KnownField::if_match);
  input.if_unmodified_since = in.get(KnownField::if_unmodified_since);
  input.if_none_match = in.get(KnownField::if_none_match);
  input.if_modified_since = in.get(KnownField::if_modified_since);
  input.if_range = in.get(KnownField::if_range);
  input.range = in.get(KnownField::range);
  input.etag = w.header_map().get("Etag");
  input.mod_time = mod_time;

  const PreconditionOutcome outcome = decide_preconditions(input);
  switch (outcome.kind) {
    case PreconditionOutcome::Kind::not_modified:
      send_not_modified(w);
      return {true, {}};
    case PreconditionOutcome::Kind::precondition_failed:
      w.write_status(412);
      return {true, {}};
    case PreconditionOutcome::Kind::proceed:
      break;
  }
  return {false, outcome.range};
}

namespace {

constexpr std::size_t kSniffLength = 512;
constexpr std::string_view kCantSeek = "seeker can't seek";

// The type from the extension, else from the first bytes; the file is left at
// offset 0. Empty when rewinding after sniffing fails.
// The type is a view of the extension table (built once, never freed) or of
// a sniffing literal, so choosing it copies nothing.
std::optional<std::string_view> choose_content_type(std::string_view script_name,
                                                    SeekableFile& file) {
  if (auto known = content_type_for_extension(file_extension(script_name))) return *known;
  char buf[kSniffLength];
  std::size_t filled = 0;
  while (filled < sizeof buf) {
    std::int64_t n = file.read(buf + filled, sizeof buf - filled);
    if (n <= 0) break;  // a read failure just ends the sample
    filled += static_cast<std::size_t>(n);
  }
  std::string_view type = sniff_content_type(std::string_view(buf, filled));
  if (!file.seek(0)) return std::nullopt;
  return type;
}

}  // namespace

void send_file_response(ResponseWriter& w, const Request& req, std::string_view script_name,
                        Timestamp mod_time, SeekableFile& file, DateText& dates) {
  HeaderMap& h = w.header_map();
  if (!is_unusable_mod_time(mod_time)) h.set("Last-Modified", dates.of(mod_time.sec));

  const PreconditionResult pre = evaluate_preconditions(w, req, mod_time);
  if (pre.finished) return;

  const std::optional<std::string_view> content_type = choose_content_type(script_name, file);
  if (!content_type) {
    send_file_error(w, kCantSeek, 500);
    return;
  }
  h.set("Content-Type", *content_type);

  const std::optional<std::int64_t> size = file.seek_end();
  if (!size || !file.seek(0)) {
    send_file_error(w, kCantSeek, 500);
    return;
  }
  if (*size < 0) {
    send_file_error(w, "negative content size computed", 500);
    return;
  }

  // One pass over the ranges finds all that the reply needs, the length of a
  // byte-ranges body included.
  const RangeSummary ranges = summarize_byte_ranges(pre.range, *size, *content_type);
  std::int64_t count = ranges.count;
  if (ranges.failed) {
    if (ranges.error == RangeError::failed_to_overlap && *size == 0) {
      count = 0;  // an empty file has nothing to overlap; send it whole
    } else {
      if (ranges.error == RangeError::failed_to_overlap) {
        h.set("Content-Range", unsatisfied_range_value(*size));
      }
      send_file_error(w, range_error_message(ranges.error), 416);
      return;
    }
  }
  // Keeps a request from making the reply larger than the file.
  if (ranges.exceeds) count = 0;

  int status = 200;
  std::int64_t body_length = *size;
  std::string boundary;
  if (count == 1) {
    if (!file.seek(ranges.first.start)) {
      send_file_error(w, file.last_error(), 416);
      return;
    }
    status = 206;
    body_length = ranges.first.length;
    char text[kContentRangeChars];
    h.set("Content-Range", format_content_range(ranges.first, *size, text));
  } else if (count > 1) {
    status = 206;
    boundary = make_boundary();
    body_length = ranges.multipart_length;
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }

  h.set("Accept-Ranges", "bytes");
  if (count > 0 || h.get("Content-Encoding").empty()) {
    h.set("Content-Length", std::to_string(body_length));
  }
  w.write_status(status);
  if (req.method == "HEAD") return;

  if (count > 1) {
    // The parts are made as the connection takes them, from the ranges of
    // the request's own Range value.
    (void)w.write_source(
        std::make_unique<MultipartSource>(file.share(), pre.range, *size, *content_type, boundary),
        body_length);
  } else {
    const std::int64_t offset = count == 1 ? ranges.first.start : 0;
    (void)w.write_file(file.share(), offset, body_length);
  }
}

}  // namespace http
