#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/header_map.h"
#include "protocol/response_writer.h"

namespace test_support {

// A ResponseWriter that keeps what a handler produced instead of framing it.
// Like the real writer, only the first status counts, the headers a client
// would see are the map as it stood at that moment, and a body write without a
// status implies 200. Unlike it, the body is recorded for HEAD too, and no
// Date or Content-Length is added: tests see exactly what the handler wrote.
class RecordingWriter : public http::ResponseWriter {
 public:
  http::HeaderMap& header_map() override { return live_; }

  void write_status(int code) override {
    if (status_written_) return;
    status_written_ = true;
    status = code;
    sent_header = live_;
  }

  WriteResult write_body(std::string_view bytes) override {
    if (!status_written_) write_status(200);
    body.append(bytes);
    ++body_writes;
    return WriteResult{bytes.size(), nullptr};
  }

  std::int64_t write_file(const common::FileRef& file, std::int64_t offset,
                          std::int64_t count) override {
    if (!status_written_) write_status(200);
    std::int64_t done = 0;
    char buf[4096];
    while (done < count) {
      std::int64_t want = count - done;
      if (want > static_cast<std::int64_t>(sizeof buf)) want = sizeof buf;
      const std::int64_t n =
          common::read_at(file->handle(), buf, static_cast<std::size_t>(want), offset + done);
      if (n <= 0) break;
      body.append(buf, static_cast<std::size_t>(n));
      done += n;
    }
    return done;
  }

  // Pulls the whole body out of the source at once.
  std::int64_t write_source(std::unique_ptr<http::BodySource> source,
                            std::int64_t length) override {
    if (!status_written_) write_status(200);
    std::int64_t done = 0;
    for (;;) {
      http::BodySource::Piece p = source->next();
      if (p.kind == http::BodySource::Piece::Kind::end) break;
      if (p.kind == http::BodySource::Piece::Kind::bytes) {
        body.append(p.bytes);
        done += static_cast<std::int64_t>(p.bytes.size());
      } else {
        common::FileRef file(p.file);
        done += write_file(file, p.offset, p.length);
      }
    }
    (void)length;
    return done;
  }

  bool status_written() const { return status_written_; }

  int status = 0;               // 0 until a status was written
  http::HeaderMap sent_header;  // snapshot taken by the first write_status
  std::string body;
  int body_writes = 0;  // write_body calls, for replies that must go out in one write

 private:
  http::HeaderMap live_;
  bool status_written_ = false;
};

}  // namespace test_support
