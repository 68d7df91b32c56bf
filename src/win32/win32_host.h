#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/driver.h"
#include "app/driver_monitor.h"
#include "base/exception_report.h"
#include "platform/real_clock.h"
#include "platform/win32_serial_device.h"

namespace drv {

// Whether the process a spool token ("<process id>-<random>") names still runs: its
// temporary spool files may still be being written.
bool ProcessTokenAlive(const std::string& token);

// The Win32 host of the driver core: a hidden message-only window on the main thread whose
// timers drive the 5 ms poll, the 200 ms tick and the driver's monitor every second (backlog,
// drain lines, metrics file), and whose messages carry the link thread's reports over to the
// main thread (posted in order, never waited for).
class Win32DriverHost final : private LinkObserver, private Reporter {
 public:
  struct Options {
    std::string work_dir = ".";
    // The program's file version, for the greeting.
    std::string version_text;
    // One operator log line (UTF-8), on the main thread.
    std::function<void(const std::string& line)> log_line;
    // The window's redraws, on the main thread: the station indicator's state or phase
    // changed, the server link ticked, a 200 ms tick has run.
    std::function<void()> station_indicator = nullptr;
    std::function<void()> server_indicator = nullptr;
    std::function<void()> after_tick = nullptr;
    // The backlog line on every monitor tick (the window's status line and tray hint).
    std::function<void(const std::string& text)> backlog_text = nullptr;
    // The backlog line with date and time when it changed noticeably, at most once every 10 s
    // (the output of a run without a window).
    std::function<void(const std::string& line)> backlog_announced = nullptr;
  };

  // The longest a stop waits for the link thread; its own waits are far shorter.
  static constexpr DWORD kStopLimitMs = 9000;

  explicit Win32DriverHost(Options options);
  ~Win32DriverHost() override;
  Win32DriverHost(const Win32DriverHost&) = delete;
  Win32DriverHost& operator=(const Win32DriverHost&) = delete;

  Driver::StartState Start();
  // Runs the message loop until a stop has been carried out; returns the exit code.
  int Run();
  // A window whose controls the keyboard moves between (Tab, the arrow keys), as in a dialog.
  void SetKeyboardWindow(HWND window) { keyboard_window_ = window; }
  // From any thread: the closing steps run on the main thread, then Run returns.
  void RequestStop();
  // Signalled once the closing steps have ended (for a caller that must wait for them).
  HANDLE stopped_event() const { return stopped_event_; }
  // The closing steps: waits (running the message loop) until the link thread has ended.
  void Shutdown();

  Driver& driver() { return *driver_; }
  const Clock& clock() const { return clock_; }
  Reporter& reporter() { return *this; }

 private:
  class PollTimerOnWindow;
  class DeviceWatchOnWindow;

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void LogLine(const std::string& line) override;
  void TickServerIndicator(bool connected) override;
  void ReportException(const std::string& where, const std::string& what) override;
  void OperatorLog(const std::string& text) override;
  void PostToMainThread(std::function<void()> work);
  void RunPosted();
  void PollTick();
  void Timer2Tick();
  void StartMonitor();
  void MonitorTick();
  // Handles the messages waiting now; false once WM_QUIT was among them.
  bool PumpWaiting();
  void Dispatch(MSG& message);

  Options options_;
  RealClock clock_;
  // The host's own conditions (a report file that cannot be written), told in the operator log.
  OperatorNotices notices_{[this](const std::string& text) { OperatorLog(text); }};
  ExceptionReport exception_report_;
  Win32SerialDevice serial_device_;
  HWND window_ = nullptr;
  HWND keyboard_window_ = nullptr;
  DWORD main_thread_ = 0;
  HANDLE stopped_event_ = nullptr;
  std::unique_ptr<PollTimerOnWindow> poll_timer_;
  std::unique_ptr<DeviceWatchOnWindow> device_watch_;
  std::unique_ptr<Driver> driver_;
  std::unique_ptr<DriverMonitor> monitor_;  // reads the driver: goes first
  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
  bool started_ = false;
  bool shut_down_ = false;
  bool quit_seen_ = false;
};

}  // namespace drv
