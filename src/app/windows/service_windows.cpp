// Run by the Windows service manager: start-pending until connections are
// taken, running until the stop or shutdown control, which ends serving in
// order, then stopped with the program's exit status. A service starts in
// the system folder with no standard handles: it serves the "scripts"
// folder beside the .exe and writes its log lines to a file there.

#include "app/windows/service_windows.h"

// After <windows.h>, whose types it uses.
#include <tlhelp32.h>

#include <cwchar>
#include <optional>
#include <string>
#include <utility>

#include "app/service.h"
#include "app/startup.h"

namespace app {
namespace {

// Room for start-up (folder, route, listener) before running is reported.
constexpr DWORD kStartWaitHint = 10000;
// The stop's bound and a margin for the last steps after it.
constexpr DWORD kStopWaitHint = static_cast<DWORD>(kStopGrace.count()) + 2000;

ServiceState& the_service() {
  static ServiceState state;
  return state;
}

// The service's log lines go to the file that standard error is from here
// on: appended to, and readable while the service runs.
void log_to_file_beside_program() {
  const HANDLE file = ::CreateFileW(kLogFileName, FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) ::SetStdHandle(STD_ERROR_HANDLE, file);
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
  ServiceState& service = the_service();
  // The name is the service's as installed; a process of its own takes any.
  const SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(
      argc > 0 && argv[0] != nullptr ? argv[0] : L"", service_control, &service);
  if (handle == nullptr) return;
  service.set_report([handle](const SERVICE_STATUS& s) {
    SERVICE_STATUS copy = s;
    ::SetServiceStatus(handle, &copy);
  });
  service.starting();
  ::SetCurrentDirectoryW(program_folder().c_str());
  log_to_file_beside_program();
  const int status = run_managed([] { return http::open_listener(kPort); }, service.stop(),
                                 [&service] { service.running(); });
  service.stopped(status);
}

}  // namespace

ServiceState::ServiceState(Report report) : report_(std::move(report)) {
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = SERVICE_STOPPED;
}

void ServiceState::set_report(Report report) {
  const std::lock_guard<std::mutex> lock(mu_);
  report_ = std::move(report);
}

void ServiceState::report_locked(DWORD state, DWORD accepted, DWORD wait_hint) {
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  // A pending state's progress counts up while it lasts; others have none.
  status_.dwCheckPoint =
      pending && state == status_.dwCurrentState ? status_.dwCheckPoint + 1 : (pending ? 1 : 0);
  status_.dwCurrentState = state;
  status_.dwControlsAccepted = accepted;
  status_.dwWaitHint = wait_hint;
  if (report_) report_(status_);
}

void ServiceState::starting() {
  const std::lock_guard<std::mutex> lock(mu_);
  status_.dwWin32ExitCode = NO_ERROR;
  status_.dwServiceSpecificExitCode = 0;
  report_locked(SERVICE_START_PENDING, 0, kStartWaitHint);
}

void ServiceState::running() {
  const std::lock_guard<std::mutex> lock(mu_);
  // A stop that came first stands.
  if (status_.dwCurrentState != SERVICE_START_PENDING) return;
  report_locked(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);
}

void ServiceState::stopped(int status) {
  const std::lock_guard<std::mutex> lock(mu_);
  // The program's own status, as the service's specific exit code.
  status_.dwWin32ExitCode = status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status_.dwServiceSpecificExitCode = static_cast<DWORD>(status);
  exit_status_ = status;
  report_locked(SERVICE_STOPPED, 0, 0);
}

DWORD ServiceState::control(DWORD code) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      {
        const std::lock_guard<std::mutex> lock(mu_);
        if (status_.dwCurrentState == SERVICE_STOPPED) return NO_ERROR;
        if (status_.dwCurrentState != SERVICE_STOP_PENDING)
          report_locked(SERVICE_STOP_PENDING, 0, kStopWaitHint);
      }
      // The handler returns at once; the service's thread reports stopped
      // once serving has ended.
      stop_.request(kStopGrace);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

DWORD WINAPI service_control(DWORD code, DWORD, void*, void* context) {
  return static_cast<ServiceState*>(context)->control(code);
}

std::wstring program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return L".";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  // With the separator: "C:\" stays the root, where "C:" would not be.
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash + 1);
}

bool started_by_service_manager() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more && parent == 0;
       more = ::Process32NextW(snapshot, &entry))
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  bool found = false;
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more && parent != 0 && !found;
       more = ::Process32NextW(snapshot, &entry))
    found = entry.th32ProcessID == parent && ::_wcsicmp(entry.szExeFile, L"services.exe") == 0;
  ::CloseHandle(snapshot);
  return found;
}

std::optional<int> run_as_service() {
  if (!started_by_service_manager()) return std::nullopt;
  // A process of its own: the name in the table is not looked at.
  wchar_t name[] = L"script-server";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  // Returns once the service has stopped. Failing, it was not a service's
  // start after all (1063: no service manager to connect to): the program
  // runs as started by hand.
  if (!::StartServiceCtrlDispatcherW(table)) return std::nullopt;
  return the_service().exit_status();
}

}  // namespace app
