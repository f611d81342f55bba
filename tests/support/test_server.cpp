#include "support/test_server.h"

#include "script/script_handler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace test_support {

TestServer::TestServer(http::Handler handler, http::BodyWanted body_wanted) {
  // As the program does at start: a peer that resets must fail a write, not
  // end the process.
  ::signal(SIGPIPE, SIG_IGN);
  http::ListenResult r = http::open_loopback_listener();
  if (!r.listener) throw std::runtime_error(r.error);
  listener_ = std::move(*r.listener);
  listen_fd_ = listener_.fd.get();
  port_ = http::listener_port(listener_);
  accept_thread_ =
      std::thread([this, h = std::move(handler), b = std::move(body_wanted)]() mutable {
        http::serve_connections(
            listener_, std::move(h),
            [this](std::string_view line) {
              std::lock_guard<std::mutex> lock(log_mu_);
              logs_.emplace_back(line);
            },
            std::move(b));
      });
}

TestServer::~TestServer() {
  // Wakes the blocked accept, which then fails and ends the loop.
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
}

std::vector<std::string> TestServer::log_lines() const {
  std::lock_guard<std::mutex> lock(log_mu_);
  return logs_;
}

ScriptServer::ScriptServer() {
  std::filesystem::create_directory(folder_ / "scripts");
  routes_.register_route("/scripts/", script::ScriptHandler(folder_ / "scripts"));
  server_.emplace(
      [this](http::ResponseWriter& w, http::Request& req) { routes_.route_request(w, req); });
}

std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

std::vector<std::string> Reply::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

Client::Client(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect failed");
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Client::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

bool Client::fill(std::chrono::milliseconds timeout) {
  if (eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string Client::read_all(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(left)) break;
  }
  return std::exchange(pending_, {});
}

bool Client::closed_by_peer(std::chrono::milliseconds timeout) {
  if (!pending_.empty()) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!fill(left) && !eof_) return false;
    if (!pending_.empty()) return false;
  }
  return pending_.empty();
}

std::optional<Reply> Client::read_reply(bool head_request) {
  const auto timeout = std::chrono::seconds(10);
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(timeout)) return std::nullopt;
  Reply r;
  std::string head = pending_.substr(0, head_end + 2);
  std::size_t pos = head.find("\r\n");
  r.status_line = head.substr(0, pos);
  if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.c_str() + 9);
  pos += 2;
  while (pos < head.size()) {
    std::size_t eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol - pos);
    std::size_t colon = line.find(": ");
    if (colon != std::string::npos)
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = eol + 2;
  }
  std::size_t consumed = head_end + 4;
  auto need = [&](std::size_t total) {
    while (pending_.size() < total)
      if (!fill(timeout)) return false;
    return true;
  };
  bool no_body =
      head_request || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  if (!no_body) {
    if (auto cl = r.header("Content-Length")) {
      std::size_t n = std::stoull(*cl);
      if (!need(consumed + n)) return std::nullopt;
      r.body = pending_.substr(consumed, n);
      consumed += n;
    } else if (r.header("Transfer-Encoding") == std::optional<std::string>("chunked")) {
      for (;;) {
        std::size_t eol;
        while ((eol = pending_.find("\r\n", consumed)) == std::string::npos)
          if (!fill(timeout)) return std::nullopt;
        std::size_t size = std::stoull(pending_.substr(consumed, eol - consumed), nullptr, 16);
        consumed = eol + 2;
        if (!need(consumed + size + 2)) return std::nullopt;
        r.body.append(pending_, consumed, size);
        consumed += size + 2;
        if (size == 0) break;
      }
    } else {
      while (fill(timeout)) {
      }
      r.body = pending_.substr(consumed);
      consumed = pending_.size();
    }
  }
  r.raw = pending_.substr(0, consumed);
  pending_.erase(0, consumed);
  return r;
}

std::optional<Reply> exchange(int port, std::string_view request, bool head_request) {
  Client c(port);
  c.send(request);
  return c.read_reply(head_request);
}

}  // namespace test_support
