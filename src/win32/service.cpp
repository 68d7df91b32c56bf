/*
 * Registers and removes this program as a Windows service, and runs the service side when the
 * service manager starts it. RunAsService fills the single g_service and hands the main thread to
 * StartServiceCtrlDispatcherW. The manager then calls ServiceMain on another thread, which
 * registers OnServiceControl and reports progress through ReportStatus. It runs the driver host
 * until that host stops. Controls reach OnServiceControl on the dispatcher's thread, so the status
 * record and host pointer are shared across threads under g_service.lock.
 */
#include "win32/service.h"

#include <windows.h>

#include <memory>
#include <vector>

#include "app/operator_view.h"
#include "platform/win32_files.h"
#include "win32/version_resource.h"
#include "win32/win32_host.h"

namespace drv {
namespace {

// Generous: the first start reads a spool folder that may hold many files.
constexpr DWORD kStartWaitHintMs = 30000;
// The link thread's longest stop, and the spooling of what it held.
constexpr DWORD kStopWaitHintMs = Win32DriverHost::kStopLimitMs + 6000;
// The wait before each restart the manager makes after a failure.
constexpr DWORD kRestartDelayMs = 5000;

// Closes whatever handles were opened when it leaves scope, the service before the manager that
// opened it, so each early return releases them.
struct ServiceHandles {
  SC_HANDLE manager = nullptr;
  SC_HANDLE service = nullptr;
  ~ServiceHandles() {
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
  }
};

// Turns a Win32 error code into the system's text, trimmed of the CR LF and spaces that text ends
// with, followed by the number: 5 gives the access-denied sentence and then " (5)". With no text,
// only " (5)" remains.
std::string SystemMessage(DWORD error) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = text != nullptr ? text : L"";
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  return Utf8FromWide(message) + " (" + std::to_string(error) + ")";
}

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// The one service of this process; the dispatcher calls back without a context of ours.
struct ServiceState {
  std::wstring name;
  std::wstring folder;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  SERVICE_STATUS status{};
  Win32DriverHost* host = nullptr;
  CRITICAL_SECTION lock;
};
ServiceState g_service;

// The checkpoint rises by one with each pending report so the manager sees progress, and is zero
// in the final states. Stop and shut-down are accepted only while running, so neither arrives
// during the start.
void ReportStatus(DWORD state, DWORD exit_code, DWORD wait_hint) {
  EnterCriticalSection(&g_service.lock);
  SERVICE_STATUS& status = g_service.status;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exit_code;
  status.dwWaitHint = wait_hint;
  status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : status.dwCheckPoint + 1;
  SetServiceStatus(g_service.status_handle, &status);
  LeaveCriticalSection(&g_service.lock);
}

// Reports the pending stop before asking the host to stop. While host is null, before it runs or
// after it has stopped, only the status changes, and ServiceMain's own reports carry on.
DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      ReportStatus(SERVICE_STOP_PENDING, NO_ERROR, kStopWaitHintMs);
      EnterCriticalSection(&g_service.lock);
      if (g_service.host != nullptr) g_service.host->RequestStop();
      LeaveCriticalSection(&g_service.lock);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  g_service.status_handle = RegisterServiceCtrlHandlerExW(g_service.name.c_str(), &OnServiceControl, nullptr);
  if (g_service.status_handle == nullptr) return;
  ReportStatus(SERVICE_START_PENDING, NO_ERROR, kStartWaitHintMs);
  // A failed change of folder ends the service with that Win32 error as its exit code, before any
  // host exists; an empty folder keeps the current one.
  if (!g_service.folder.empty() && !SetCurrentDirectoryW(g_service.folder.c_str())) {
    ReportStatus(SERVICE_STOPPED, GetLastError(), 0);
    return;
  }
  // The operator log, in Windows-1251 like every file of the driver; a file that cannot be
  // written is told once in the report and the log's own lines.
  std::unique_ptr<OperatorLogFile> operator_log;
  // The callbacks capture operator_log by reference and check it. The host is built before the
  // log, which needs the host's reporter, and anything logged in between is dropped.
  auto host = std::make_unique<Win32DriverHost>(Win32DriverHost::Options{
      .work_dir = ".",
      .version_text = FileVersionText(OwnExecutablePath()),
      .log_line = [&operator_log](const std::string& line) {
        if (operator_log) operator_log->Append(line);
      },
      .backlog_announced = [&operator_log](const std::string& line) {
        if (operator_log) operator_log->Append(line);
      },
  });
  operator_log = std::make_unique<OperatorLogFile>(MachineFiles(), kOperatorLogFileName, host->reporter());
  operator_log->WriteOnOwnThread(host->clock());
  const Driver::StartState state = host->Start();
  const Settings& settings = host->driver().settings();
  // The limits are set after Start, from the settings the driver holds then.
  operator_log->SetLimitsKB(settings.LogMaxKB, settings.LogFiles);
  host->reporter().OperatorLog(
      HeadlessStartText(FileVersionText(OwnExecutablePath()), settings.ComPort, state, host->driver().HasServerLink()));
  EnterCriticalSection(&g_service.lock);
  // Published only once the start line is logged, right before the running status; a control
  // before then finds no host.
  g_service.host = host.get();
  LeaveCriticalSection(&g_service.lock);
  ReportStatus(SERVICE_RUNNING, NO_ERROR, 0);
  host->Run();
  host->Shutdown();
  host->reporter().OperatorLog(kHeadlessStoppedText);
  EnterCriticalSection(&g_service.lock);
  g_service.host = nullptr;
  LeaveCriticalSection(&g_service.lock);
  // Its writer tells failures through the host.
  operator_log.reset();
  host.reset();
  ReportStatus(SERVICE_STOPPED, NO_ERROR, 0);
}

// A log-off reaches a service's console handlers whenever any user logs off: ignored.
BOOL WINAPI IgnoreLogOff(DWORD event) { return event == CTRL_LOGOFF_EVENT ? TRUE : FALSE; }

}  // namespace

int InstallService(const std::wstring& name, const std::wstring& folder, ConsoleOutput& console) {
  ServiceHandles handles;
  handles.manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (handles.manager == nullptr) {
    console.Err("drvlarna: no access to the service manager: " + SystemMessage(GetLastError()));
    return 1;
  }
  // The command line matches the --service NAME --dir FOLDER form that Main accepts. Each word is
  // quoted because a path may hold spaces.
  const std::wstring command =
      Quoted(OwnExecutablePath()) + L" --service " + Quoted(name) + L" --dir " + Quoted(folder);
  const std::wstring display = L"Драйвер ПКС Ларна (" + name + L")";
  handles.service = CreateServiceW(handles.manager, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                   command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (handles.service == nullptr) {
    console.Err("drvlarna: service " + Utf8FromWide(name) + " not installed: " + SystemMessage(GetLastError()));
    return 1;
  }
  std::wstring description = L"Доставляет события приёмника ПКС Ларна серверу сообщений; папка " + folder;
  SERVICE_DESCRIPTIONW about{description.data()};
  // A failure here is not reported; the service stays installed either way.
  ChangeServiceConfig2W(handles.service, SERVICE_CONFIG_DESCRIPTION, &about);
  // Restarted 5 s after each failure; the count of failures resets after a day.
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, kRestartDelayMs},
                          {SC_ACTION_RESTART, kRestartDelayMs},
                          {SC_ACTION_RESTART, kRestartDelayMs}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 86400;
  // The manager repeats the last action for any later failure, so every failure gets a restart.
  failure.cActions = 3;
  failure.lpsaActions = actions;
  // A failure here is told, yet the install still ends in success because the service itself
  // exists.
  if (!ChangeServiceConfig2W(handles.service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    console.Err("drvlarna: restart on failure not set: " + SystemMessage(GetLastError()));
  }
  console.Out("drvlarna: service " + Utf8FromWide(name) + " installed, folder " + Utf8FromWide(folder));
  return 0;
}

int UninstallService(const std::wstring& name, ConsoleOutput& console) {
  ServiceHandles handles;
  handles.manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (handles.manager != nullptr) {
    handles.service = OpenServiceW(handles.manager, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  }
  // Null both when the manager could not be opened and when the service is unknown; GetLastError
  // then holds the error of whichever call failed.
  if (handles.service == nullptr) {
    console.Err("drvlarna: service " + Utf8FromWide(name) + " not found: " + SystemMessage(GetLastError()));
    return 1;
  }
  SERVICE_STATUS status{};
  if (ControlService(handles.service, SERVICE_CONTROL_STOP, &status)) {
    // The driver spools what it holds before it ends: wait for that.
    const ULONGLONG began = GetTickCount64();
    // Polls every 200 ms until the service is stopped, a query fails or kStopWaitHintMs have
    // passed. When the stop was refused, there is no wait at all; deletion follows in every case.
    while (QueryServiceStatus(handles.service, &status) && status.dwCurrentState != SERVICE_STOPPED &&
           GetTickCount64() - began < kStopWaitHintMs) {
      Sleep(200);
    }
  }
  if (!DeleteService(handles.service)) {
    console.Err("drvlarna: service " + Utf8FromWide(name) + " not removed: " + SystemMessage(GetLastError()));
    return 1;
  }
  console.Out("drvlarna: service " + Utf8FromWide(name) + " removed");
  return 0;
}

int RunAsService(const std::wstring& name, const std::wstring& folder) {
  // Must precede the dispatcher, because ServiceMain and the control handler both use the lock.
  InitializeCriticalSection(&g_service.lock);
  g_service.name = name;
  g_service.folder = folder;
  SetConsoleCtrlHandler(&IgnoreLogOff, TRUE);
  // The table takes a writable string, so the name is copied with its terminator.
  std::vector<wchar_t> service_name(name.begin(), name.end());
  service_name.push_back(L'\0');
  const SERVICE_TABLE_ENTRYW table[] = {{service_name.data(), &ServiceMain}, {nullptr, nullptr}};
  // The dispatcher returns only once the service has stopped, and it fails at once when the
  // process was not started by the service manager.
  if (!StartServiceCtrlDispatcherW(table)) return 1;
  return 0;
}

}  // namespace drv
