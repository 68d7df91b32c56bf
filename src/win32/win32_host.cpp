/*
 * Runs the driver core on the process's main thread through a hidden message-only window: its
 * timers call the port poll, the 200 ms tick and the monitor tick, and two private messages carry
 * queued work and stop requests. Reports from other threads go into a mutex-guarded queue, and a
 * posted message makes the main thread drain it in order. Start comes before Run. A stop, whether
 * asked for through RequestStop or done by the destructor, kills the timers, waits for the link
 * thread while still pumping messages, drains the queue and then signals the stopped event. The
 * constructor creates the window and the timer and device-watch objects before the driver that is
 * handed them.
 */
#include "win32/win32_host.h"

#include <dbt.h>

#include <cstdio>
#include <random>

#include "base/date_time.h"
#include "base/guarded.h"
#include "platform/win32_files.h"
#include "platform/win32_tcp_connection.h"

namespace drv {
namespace {

// Timer ids of the one window: WindowProc tells the ticks apart only by wparam, so these values
// must stay distinct.
constexpr UINT_PTR kPollTimerId = 1;
constexpr UINT_PTR kTimer2Id = 2;
constexpr UINT kTimer2PeriodMs = 200;
constexpr UINT_PTR kMonitorTimerId = 3;
// Private messages above WM_APP, which the system never sends by itself: one asks for the queue to
// be drained, the other for the closing steps.
constexpr UINT kPostedWork = WM_APP + 1;
constexpr UINT kStopRequest = WM_APP + 2;
constexpr wchar_t kWindowClass[] = L"drvlarna.host";

// The process id tells apart the drivers running now; the random part, a process that got
// the id of one that ran before.
std::string ProcessToken() {
  std::random_device entropy;
  char text[32];
  // Gives for example "4120-1a2b3c4d": the decimal process id, a dash, then eight hex digits;
  // ProcessTokenAlive reads back only the part before the dash.
  std::snprintf(text, sizeof text, "%lu-%08x", GetCurrentProcessId(), static_cast<unsigned>(entropy()));
  return text;
}

// The process's working folder with '/' between its parts, as the metrics name it.
std::string CurrentFolderForMetrics() {
  std::wstring folder(MAX_PATH, L'\0');
  const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
  // GetCurrentDirectoryW returns 0 on failure, or the needed size when the buffer is too small;
  // both leave the text empty, so the result is ".".
  folder.resize(length < folder.size() ? length : 0);
  std::string text = Utf8FromWide(folder);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text.empty() ? std::string(".") : text;
}

}  // namespace

bool ProcessTokenAlive(const std::string& token) {
  unsigned long pid = 0;
  // Only the leading decimal id is read; a token that does not start with one, or that names id 0,
  // counts as not running.
  if (std::sscanf(token.c_str(), "%lu-", &pid) != 1 || pid == 0) return false;
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // A process of another user may not be looked at: it runs.
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  // A failed query counts as ended, just like an exit code that has been set.
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

// The port component's poll timer: timer 1 of the host's window.
class Win32DriverHost::PollTimerOnWindow final : public PollTimer {
 public:
  explicit PollTimerOnWindow(HWND window) : window_(window) {}
  // SetTimer with the same window and id replaces a running timer's period instead of adding a
  // second timer, so calling Start again only changes the pace.
  void Start(uint32_t period_ms) override {
    active_ = SetTimer(window_, kPollTimerId, period_ms, nullptr) != 0;
  }
  void Stop() override {
    if (active_) KillTimer(window_, kPollTimerId);
    active_ = false;
  }
  bool IsActive() const override { return active_; }

 private:
  HWND window_;
  bool active_ = false;
};

// The arrival and removal of serial ports (a USB adapter plugged in or pulled): the port
// component looks for itself whether its device is among them.
class Win32DriverHost::DeviceWatchOnWindow final : public DeviceWatch {
 public:
  explicit DeviceWatchOnWindow(HWND window) : window_(window) {}
  ~DeviceWatchOnWindow() override {
    if (notify_ != nullptr) UnregisterDeviceNotification(notify_);
  }
  // The port name is not used: arrivals and removals of any COM port reach the driver, which
  // checks its own device. Registration happens only on the first Watch; later calls just set the
  // flag again.
  void Watch(const std::string&) override {
    watching_ = true;
    if (notify_ != nullptr) return;
    // GUID_DEVINTERFACE_COMPORT
    constexpr GUID kComPorts = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kComPorts;
    notify_ = RegisterDeviceNotificationW(window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  }
  // The registration stays in place until destruction; while the flag is clear, WindowProc drops
  // the notices.
  void Unwatch() override { watching_ = false; }
  bool watching() const { return watching_; }

 private:
  HWND window_;
  HDEVNOTIFY notify_ = nullptr;
  bool watching_ = false;
};

Win32DriverHost::Win32DriverHost(Options options)
    : options_(std::move(options)),
      exception_report_(MachineFiles(), clock_, options_.work_dir == "." ? std::string(kExceptionLogFileName)
                                                         : options_.work_dir + "\\" + kExceptionLogFileName),
      serial_device_([this](const std::string& port_name) {
        return WindowsDeviceName(port_name, driver_->settings().ComMap);
      }),
      main_thread_(GetCurrentThreadId()) {
  exception_report_.SetNotices(&notices_);
  exception_report_.WriteOnOwnThread();
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &Win32DriverHost::WindowProc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kWindowClass;
  RegisterClassExW(&window_class);  // fails harmlessly when registered already
  window_ = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  // The static WindowProc finds the host through this pointer; messages that arrive before it is
  // set go to DefWindowProcW.
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  // Manual-reset and initially unsignalled: once set, it stays signalled for every waiter.
  stopped_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  poll_timer_ = std::make_unique<PollTimerOnWindow>(window_);
  device_watch_ = std::make_unique<DeviceWatchOnWindow>(window_);
  driver_ = std::make_unique<Driver>(DriverDeps{
      .clock = clock_,
      .serial_device = serial_device_,
      .poll_timer = *poll_timer_,
      .reporter = *this,
      .link_observer = *this,
      .make_connection = [] { return std::make_unique<Win32TcpConnection>(); },
      .resolver = std::make_shared<Win32Resolver>(),
      .sleep_ms = [](int ms) { Sleep(static_cast<DWORD>(ms)); },
      .work_dir = options_.work_dir,
      .version_text = options_.version_text,
      .files = MachineFiles(),
      .process_token = ProcessToken(),
      .process_token_alive = ProcessTokenAlive,
      .device_watch = device_watch_.get(),
      .replay_on_own_thread = true,
      .writers_on_own_threads = true,
  });
  driver_->OnStationIndicatorChanged = [this] {
    if (options_.station_indicator) options_.station_indicator();
  };
}

Win32DriverHost::~Win32DriverHost() {
  // Shutdown runs while the driver still exists. The monitor is dropped before the driver because
  // it reads it. The user data is cleared before DestroyWindow, so messages sent during
  // destruction no longer reach a half-destroyed host.
  Shutdown();
  monitor_.reset();
  driver_.reset();
  // Its writer may still tell a failure through what follows: it ends while that exists.
  exception_report_.StopWriter();
  if (window_ != nullptr) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
  if (stopped_event_ != nullptr) CloseHandle(stopped_event_);
}

Driver::StartState Win32DriverHost::Start() {
  // Set before the driver starts, so a later Shutdown always asks the link to stop and waits for
  // it.
  started_ = true;
  const Driver::StartState state = driver_->Start();
  // The log limits are taken from the settings as they stand after the driver's Start.
  exception_report_.SetLimitsKB(driver_->settings().LogMaxKB, driver_->settings().LogFiles);
  const std::wstring ini = WideFrom1251(driver_->IniPath());
  if (GetFileAttributesW(ini.c_str()) == INVALID_FILE_ATTRIBUTES) {
    wchar_t folder[MAX_PATH] = L".";
    GetCurrentDirectoryW(MAX_PATH, folder);
    const std::string in = driver_->PathIn("");
    // The folder named is the driver's PathIn(""), or the process's current folder when that is
    // empty.
    OperatorLog("Файл " + std::string(kIniFileName) + " не найден в папке " + (in.empty() ? Utf8FromWide(folder) : in) +
                ": работа с настройками по умолчанию");
  }
  // The 200 ms tick and the monitor timer begin only after the driver has started.
  SetTimer(window_, kTimer2Id, kTimer2PeriodMs, nullptr);
  StartMonitor();
  return state;
}

void Win32DriverHost::StartMonitor() {
  monitor_ = std::make_unique<DriverMonitor>(clock_, *driver_, reporter(), DriverMonitor::FiguresOf(*driver_),
                                             CurrentFolderForMetrics());
  monitor_->OnOperatorLine = [this](const std::string& text) { OperatorLog(text); };
  monitor_->OnBacklogText = [this](const std::string& text) {
    if (options_.backlog_text) options_.backlog_text(text);
  };
  monitor_->OnBacklogAnnounced = [this](const std::string& text) {
    if (options_.backlog_announced) options_.backlog_announced(FormatDateAndTime(clock_.Now()) + " " + text);
  };
  RunGuarded(*this, "monitor", [this] { monitor_->Start(); });
  SetTimer(window_, kMonitorTimerId, static_cast<UINT>(DriverMonitor::kTickIntervalMs), nullptr);
}

void Win32DriverHost::MonitorTick() {
  // Ticks that arrive after shutdown, or before the monitor exists, do nothing.
  if (shut_down_ || !monitor_) return;
  RunGuarded(*this, "monitor", [this] { monitor_->Tick(); });
}

int Win32DriverHost::Run() {
  MSG message;
  while (!quit_seen_ && GetMessageW(&message, nullptr, 0, 0) > 0) Dispatch(message);
  return 0;
}

void Win32DriverHost::Dispatch(MSG& message) {
  // IsDialogMessageW handles Tab and the arrow keys for the keyboard window and consumes the
  // message. The IsWindow check skips a window that has been destroyed since SetKeyboardWindow.
  if (keyboard_window_ != nullptr && IsWindow(keyboard_window_) && IsDialogMessageW(keyboard_window_, &message)) return;
  TranslateMessage(&message);
  DispatchMessageW(&message);
}

// The request is posted, not called, so Shutdown always runs on the main thread, whatever thread
// asks.
void Win32DriverHost::RequestStop() { PostMessageW(window_, kStopRequest, 0, 0); }

void Win32DriverHost::Shutdown() {
  // A second call, for example from the destructor after a stop request, returns at once. The poll
  // timer keeps running, but PollTick checks shut_down_.
  if (shut_down_) return;
  shut_down_ = true;
  KillTimer(window_, kTimer2Id);
  KillTimer(window_, kMonitorTimerId);
  if (started_) {
    driver_->RequestStop();
    // The link thread never waits for this one; its connect or reply read ends within its
    // own limit. Its last log lines are shown while waiting.
    const ULONGLONG began = GetTickCount64();
    // Waits in 10 ms slices, dispatching messages in between so posted log lines still reach the
    // window. After kStopLimitMs (9000 ms) it reports the overrun and stops waiting.
    while (!driver_->WaitLinkStopped(10)) {
      PumpWaiting();
      if (GetTickCount64() - began > kStopLimitMs) {
        ReportException("shutdown", "the server link did not stop in time");
        break;
      }
    }
    // Drains work that was queued after the last pump.
    RunPosted();
  }
  // Set even when Start was never called, so a waiter never blocks on a host that did not start.
  SetEvent(stopped_event_);
}

bool Win32DriverHost::PumpWaiting() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    // WM_QUIT is not dispatched; it is remembered so that Run's loop ends as soon as control
    // returns to it.
    if (message.message == WM_QUIT) {
      quit_seen_ = true;
      continue;
    }
    Dispatch(message);
  }
  return !quit_seen_;
}

LRESULT CALLBACK Win32DriverHost::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* host = reinterpret_cast<Win32DriverHost*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (host == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case WM_TIMER:
      if (wparam == kPollTimerId) host->PollTick();
      if (wparam == kTimer2Id) host->Timer2Tick();
      if (wparam == kMonitorTimerId) host->MonitorTick();
      return 0;
    case WM_DEVICECHANGE:
      // The 5 s retry stays the fallback for a notice that never comes.
      if ((wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE) && host->device_watch_->watching() &&
          !host->shut_down_) {
        host->driver_->PortDeviceMayHaveChanged();
      }
      // Every WM_DEVICECHANGE is answered TRUE, including the ones that were ignored.
      return TRUE;
    case kPostedWork:
      host->RunPosted();
      return 0;
    case kStopRequest:
      host->Shutdown();
      // quit_seen_ ends Run's loop even when the WM_QUIT was already taken by a PumpWaiting inside
      // Shutdown.
      host->quit_seen_ = true;
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

void Win32DriverHost::PollTick() {
  if (shut_down_) return;
  TSerialPortDriver& port = driver_->SerialPortDriver1();
  RunGuarded(*this, "PollPort", [&] { port.PollPort(); });
}

void Win32DriverHost::Timer2Tick() {
  if (shut_down_) return;
  // The driver's tick runs first, so both redraw callbacks see its new state.
  driver_->Timer2Tick();
  if (options_.station_indicator) options_.station_indicator();
  if (options_.after_tick) options_.after_tick();
}

void Win32DriverHost::LogLine(const std::string& line) {
  // The line is captured by value, because the caller's string may be gone by the time the main
  // thread runs the work.
  PostToMainThread([this, line] {
    if (options_.log_line) options_.log_line(line);
  });
}

void Win32DriverHost::TickServerIndicator(bool connected) {
  PostToMainThread([this, connected] {
    // The driver records the tick on the main thread before the window redraws its indicator.
    driver_->ServerIndicatorTicked(connected);
    if (options_.server_indicator) options_.server_indicator();
  });
}

void Win32DriverHost::PostToMainThread(std::function<void()> work) {
  // On the main thread the work runs at once, ahead of any work that other threads queued earlier.
  if (GetCurrentThreadId() == main_thread_) {
    work();
    return;
  }
  {
    std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(work));
  }
  // One message is posted per item, but RunPosted drains the whole queue, so later messages find
  // it empty.
  PostMessageW(window_, kPostedWork, 0, 0);
}

// The lock is held only while one item is taken, so other threads can keep queuing while work
// runs.
void Win32DriverHost::RunPosted() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(posted_mutex_);
      if (posted_.empty()) return;
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    RunGuarded(*this, "posted work", work);
  }
}

void Win32DriverHost::ReportException(const std::string& where, const std::string& what) {
  exception_report_.Report(where, what);
}

// Prefixes the current date and time, then travels the same way as any log line, through the main
// thread.
void Win32DriverHost::OperatorLog(const std::string& text) { LogLine(FormatDateAndTime(clock_.Now()) + " " + text); }

}  // namespace drv
