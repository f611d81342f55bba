// The Windows service's state and its control handler, called directly as
// the service manager's dispatcher calls it: the shutdown control never
// arrives under Wine, so this is where it is tested.

#include "app/windows/service_windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "script/script_handler.h"
#include "serving/router.h"
#include "support/files.h"
#include "support/test_server.h"
#include "test_socket.h"

namespace {

using namespace std::chrono_literals;
namespace sock = test_support::sock;

// Collects every SERVICE_STATUS the state hands to its report callback, in call order, so a test
// can check each report's fields and count them. The lambda from report() captures this, so the
// Recorder must outlive any ServiceState built from it.
struct Recorder {
  std::vector<SERVICE_STATUS> reports;
  app::ServiceState::Report report() {
    return [this](const SERVICE_STATUS& s) { reports.push_back(s); };
  }
};

TEST(ServiceState, ReportsEachStateWithWhatItAcceptsAndItsExitCode) {
  Recorder seen;
  app::ServiceState state(seen.report());
  // starting() reports START_PENDING with check point 1 and a nonzero wait hint, and accepts no
  // controls until running() is called.
  state.starting();
  ASSERT_EQ(seen.reports.size(), 1u);
  EXPECT_EQ(seen.reports[0].dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(seen.reports[0].dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_EQ(seen.reports[0].dwControlsAccepted, 0u) << "no stop before it runs";
  EXPECT_EQ(seen.reports[0].dwCheckPoint, 1u);
  EXPECT_GT(seen.reports[0].dwWaitHint, 0u);

  // Once running, the check point drops back to 0 and both stop and shutdown are accepted.
  state.running();
  ASSERT_EQ(seen.reports.size(), 2u);
  EXPECT_EQ(seen.reports[1].dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(seen.reports[1].dwControlsAccepted,
            static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  EXPECT_EQ(seen.reports[1].dwCheckPoint, 0u);

  struct Stopped {
    int status;
    DWORD win32;
    DWORD specific;
  };
  // Status 0 maps to NO_ERROR with no specific code; status 1 maps to ERROR_SERVICE_SPECIFIC_ERROR
  // with the status carried in dwServiceSpecificExitCode. The same state takes stopped() twice and
  // reports both times, and exit_status() gives back the status last passed.
  for (const Stopped& c : {Stopped{0, NO_ERROR, 0}, Stopped{1, ERROR_SERVICE_SPECIFIC_ERROR, 1}}) {
    state.stopped(c.status);
    const SERVICE_STATUS& last = seen.reports.back();
    EXPECT_EQ(last.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(last.dwControlsAccepted, 0u);
    EXPECT_EQ(last.dwWin32ExitCode, c.win32);
    EXPECT_EQ(last.dwServiceSpecificExitCode, c.specific);
    EXPECT_EQ(state.exit_status(), c.status);
  }
}

TEST(ServiceControl, StopAndShutdownStopInOrderOthersChangeNothing) {
  for (const DWORD code :
       {static_cast<DWORD>(SERVICE_CONTROL_STOP), static_cast<DWORD>(SERVICE_CONTROL_SHUTDOWN)}) {
    SCOPED_TRACE(code);
    Recorder seen;
    app::ServiceState state(seen.report());
    state.starting();
    state.running();
    // The state is passed as the handler's context argument, as the dispatcher would pass it.
    // INTERROGATE answers NO_ERROR and PAUSE answers ERROR_CALL_NOT_IMPLEMENTED; neither adds a
    // report (still 2) nor sets the stop request.
    EXPECT_EQ(app::service_control(SERVICE_CONTROL_INTERROGATE, 0, nullptr, &state),
              static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(app::service_control(SERVICE_CONTROL_PAUSE, 0, nullptr, &state),
              static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
    EXPECT_EQ(seen.reports.size(), 2u);
    EXPECT_FALSE(state.stop().requested());

    // Stop and shutdown take the same path: one STOP_PENDING report that accepts no further
    // controls, and the stop request the server watches is set.
    EXPECT_EQ(app::service_control(code, 0, nullptr, &state), static_cast<DWORD>(NO_ERROR));
    ASSERT_EQ(seen.reports.size(), 3u);
    const SERVICE_STATUS& pending = seen.reports.back();
    EXPECT_EQ(pending.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(pending.dwControlsAccepted, 0u);
    EXPECT_EQ(pending.dwCheckPoint, 1u);
    // The manager waits at least as long as replies in flight are given.
    EXPECT_GT(pending.dwWaitHint, static_cast<DWORD>(app::kStopGrace.count()));
    EXPECT_TRUE(state.stop().requested());
    // A second stop (a shutdown during a stop) adds nothing.
    EXPECT_EQ(app::service_control(SERVICE_CONTROL_STOP, 0, nullptr, &state),
              static_cast<DWORD>(NO_ERROR));
    // Still 3 reports: a repeated stop neither sends a second STOP_PENDING nor fails.
    EXPECT_EQ(seen.reports.size(), 3u);
  }
}

// The shutdown control reaches a serving server as the dispatcher delivers
// it: the download in flight gets every byte and serving ends in order.
TEST(ServiceControl, ShutdownLetsTheReplyInFlightFinish) {
  test_support::prepare_server_process();
  test_support::TempFolder folder;
  // 8 << 20 bytes (8 MiB), large enough that the reply is still being written when shutdown
  // arrives; each byte depends on its position, so a dropped or repeated chunk fails the
  // comparison.
  std::string big(8 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 251) % 256);
  folder.put("scripts/big.bin", big);
  http::RouteTable routes;
  routes.register_route("/scripts/", script::ScriptHandler(folder / "scripts"));
  routes.freeze();
  http::ListenResult r = http::open_loopback_listener();
  ASSERT_TRUE(r.listener) << r.error;
  const int port = http::listener_port(*r.listener);

  Recorder seen;
  app::ServiceState state(seen.report());
  state.starting();
  // Written by the serving thread and read only after the join.
  http::ServeEnd end;
  // The server watches state.stop() as its stop signal and calls state.running() itself once it
  // serves, so RUNNING is reported from the serving thread after START_PENDING.
  std::thread serving([&] {
    end = http::serve_until_stopped(
        *r.listener,
        [&routes](http::ResponseWriter& w, http::Request& req, http::LoopContext& ctx) {
          routes.route_request(w, req, ctx);
        },
        [](std::string_view) {}, {}, state.stop(), [&state] { state.running(); });
  });

  const sock::Socket c = sock::connect_loopback(port);
  ASSERT_NE(c, sock::kNoSocket);
  const std::string get = "GET /scripts/big.bin HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(sock::send_some(c, get.data(), get.size()), static_cast<long>(get.size()));
  // Waiting until the first reply bytes are readable puts the download in flight before the
  // shutdown control is sent.
  ASSERT_TRUE(sock::wait_readable(c, 10s));
  EXPECT_EQ(app::service_control(SERVICE_CONTROL_SHUTDOWN, 0, nullptr, &state),
            static_cast<DWORD>(NO_ERROR));

  std::string reply;
  char buf[65536];
  // Reads until the server closes the connection (receive gives 0 or less) or 30 seconds pass; the
  // 50 ms waits let the deadline be checked even while no data comes.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (!sock::wait_readable(c, 50ms)) continue;
    const long n = sock::receive_some(c, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  sock::close_socket(c);
  serving.join();
  // The join comes first so end is complete; a clean stop gives status 0, which the final report
  // carries as NO_ERROR.
  state.stopped(end.stopped ? 0 : 1);

  const std::size_t head_end = reply.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // Everything after the blank line that ends the head must equal the whole 8 MiB body.
  EXPECT_TRUE(reply.substr(head_end + 4) == big) << "the reply was cut";
  EXPECT_TRUE(end.stopped) << end.failure;
  std::vector<DWORD> states;
  for (const SERVICE_STATUS& s : seen.reports) states.push_back(s.dwCurrentState);
  EXPECT_EQ(states, (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING,
                                        SERVICE_STOP_PENDING, SERVICE_STOPPED}));
  EXPECT_EQ(seen.reports.back().dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
}

}  // namespace

namespace {

// A test program is started by the test runner, not by the service
// manager: it runs as started by hand. (The other side: make e2e-windows
// runs the .exe under the service manager.)
TEST(ServiceStart, AProgramStartedByHandIsNoService) {
  EXPECT_FALSE(app::started_by_service_manager());
}

}  // namespace
