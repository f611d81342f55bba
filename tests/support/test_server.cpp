/*
 * Runs the server under test in this process: the constructor opens a loopback listener, keeps its
 * port and socket, then serves connections on a thread whose log callback appends each line to
 * logs_ under log_mu_. ScriptServer makes a real route table over its own temporary scripts folder
 * and starts a TestServer that passes every request through it.
 */
#include "support/test_server.h"

#include "script/script_handler.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace test_support {

TestServer::TestServer(http::Handler handler, http::BodyWanted body_wanted) {
  prepare_server_process();
  http::ListenResult r = http::open_loopback_listener();
  if (!r.listener) throw std::runtime_error(r.error);
  listener_ = std::move(*r.listener);
  port_ = http::listener_port(listener_);
  listen_socket_ = listener_.fd.get();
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
  // Ends the accept loop as a failed accept would.
  http::interrupt_accepting(listen_socket_);
  // Joining only after the interrupt matters: joining first would wait on an accept loop nothing
  // ends.
  accept_thread_.join();
}

std::vector<std::string> TestServer::log_lines() const {
  std::lock_guard<std::mutex> lock(log_mu_);
  return logs_;
}

ScriptServer::ScriptServer() {
  std::filesystem::create_directory(folder_ / "scripts");
  routes_.register_route("/scripts/", script::ScriptHandler(folder_ / "scripts"));
  // Routes are registered and frozen before the server starts, so no request sees a table being
  // built.
  routes_.freeze();
  server_.emplace([this](http::ResponseWriter& w, http::Request& req, http::LoopContext& ctx) {
    routes_.route_request(w, req, ctx);
  });
}

}  // namespace test_support
