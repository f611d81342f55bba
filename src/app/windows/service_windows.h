#pragma once

// A service of the Windows service manager: the state it is told, and the
// control handler that turns its stop and shutdown into an orderly stop.

// Before <windows.h>, which would bring in the older socket header.
#include <winsock2.h>
// After <winsock2.h>.
#include <windows.h>

#include <functional>
#include <mutex>

#include "io/server.h"

namespace app {

// What the service manager has been told, and the stop it can ask for. The
// reports go through `report` (SetServiceStatus, or a test's recorder).
class ServiceState {
 public:
  using Report = std::function<void(const SERVICE_STATUS&)>;
  explicit ServiceState(Report report = {});
  void set_report(Report report);

  // Start-pending, from the start until connections are being taken.
  void starting();
  // Running: takes the stop and shutdown controls from now on.
  void running();
  // Stopped, with the program's exit status (0: no failure).
  void stopped(int status);
  int exit_status() const { return exit_status_; }

  // A control from the service manager; the handler's return value.
  DWORD control(DWORD code);
  http::ServingStop& stop() { return stop_; }

 private:
  void report_locked(DWORD state, DWORD accepted, DWORD wait_hint);
  std::mutex mu_;
  Report report_;
  SERVICE_STATUS status_{};
  http::ServingStop stop_;
  int exit_status_ = 0;
};

// The control handler (HandlerEx) the service manager calls on its
// dispatcher thread; `context` is the ServiceState.
DWORD WINAPI service_control(DWORD code, DWORD event_type, void* event_data, void* context);

// Whether this process is the service manager's child (services.exe), as
// every service process is. Asking the manager itself by connecting to it
// fails for a console start, but Wine's manager lets that wait 10 s on
// another service's control pipe, or hands it another service's pending
// start.
bool started_by_service_manager();

// The folder of the running .exe, with its last separator, where a service serves "scripts" from
// and writes its log file.
std::wstring program_folder();

// The log file beside the .exe that a service writes its log lines to.
inline constexpr const wchar_t* kLogFileName = L"script-server.log";

}  // namespace app
