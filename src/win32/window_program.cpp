#include "win32/window_program.h"

#include <memory>

#include "app/operator_view.h"
#include "app/port_controls.h"
#include "base/guarded.h"
#include "win32/win32_dialogs.h"
#include "win32/win32_host.h"
#include "win32/win32_ui.h"
#include "win32/win32_window.h"

namespace drv {

namespace {

// Ties the Win32 window to the driver core: runs the start-up and has the window's view show
// its results, the links on every tick and the link's log lines; forwards the port group's
// clicks to PortControls and guards the operator's close with the close password.
class OperatorProgram final : private OperatorDialogs {
 public:
  explicit OperatorProgram(const std::string& version_text) {
    host_ = std::make_unique<Win32DriverHost>(Win32DriverHost::Options{
        .work_dir = ".",
        .version_text = version_text,
        .log_line = [this](const std::string& line) { LogLine(line); },
        .station_indicator = [this] { window_->view().ShowStationIndicator(driver()); },
        .server_indicator = [this] { window_->view().ShowServerIndicator(driver()); },
        .after_tick = [this] { window_->view().ShowTick(driver()); },
        .backlog_text = [this](const std::string& text) { window_->view().SetBacklogText(text); },
    });
    window_ = std::make_unique<Win32MainWindow>(Win32MainWindow::Handlers{
        .close_requested = [this] { RequestClose(); },
        .run_clicked = [this] { Guarded("AdvGlowButton2Click", [this] { port_controls_->AdvGlowButton2Click(); }); },
        .rescan_clicked = [this] { Guarded("AdvGlowButton1Click", [this] { port_controls_->AdvGlowButton1Click(); }); },
        .port_selected =
            [this] { Guarded("AdvOfficeComboBox1Select", [this] { port_controls_->AdvOfficeComboBox1Select(); }); },
        .test_clicked = [this] { Guarded("Button1Click", [this] { driver().InjectTestLine(); }); },
        .session_ending = [this] { Terminate(); },
    });
    password_dialog_ = std::make_unique<Win32PasswordDialog>(window_->handle());
    message_dialog_ = std::make_unique<Win32MessageDialog>(window_->handle());
    window_->view().SetDialogs(this);
    host_->SetKeyboardWindow(window_->handle());
    port_controls_ = std::make_unique<PortControls>(driver(), window_->view(), host_->reporter());
    // The default limits until Start has read LogMaxKB and LogFiles.
    operator_file_ = std::make_unique<OperatorLogFile>(driver().files(), driver().PathIn(kOperatorLogFileName),
                                                       host_->reporter());
    operator_file_->WriteOnOwnThread(host_->clock());
  }

  ~OperatorProgram() override {
    // The link thread may still hand lines over: it must have ended while the window exists.
    host_->Shutdown();
    port_controls_.reset();
  }

  int Run() {
    // Green before anything is known: the first tick tells the truth about the station.
    window_->view().SetStationIndicator(true, 0);
    const Driver::StartState state = host_->Start();
    operator_file_->SetLimitsKB(driver().settings().LogMaxKB, driver().settings().LogFiles);
    window_->view().ShowStart(driver(), state, *port_controls_);
    started_ = true;
    window_->Show();
    return host_->Run();
  }

 private:
  Driver& driver() { return host_->driver(); }

  template <class F>
  void Guarded(const char* where, F&& body) {
    if (closing_ || closed_) return;
    RunGuarded(host_->reporter(), where, std::forward<F>(body));
  }

  void LogLine(const std::string& line) {
    if (closed_) return;
    window_->view().AppendLog(line);
    operator_file_->Append(line);
  }

  void RequestClose() {
    if (closing_ || closed_ || !started_) return;
    closing_ = true;
    const CloseAnswer answer = AnswerCloseRequest(password_dialog_->Ask(driver().ClosePassword()));
    if (closed_) return;  // the session ended while the dialog was open
    if (answer.close) {
      CloseNow();
      return;
    }
    if (!answer.message.empty()) message_dialog_->ShowMessageDialog(answer.message);
    closing_ = false;
  }

  // The session ends: the same closing steps, without asking.
  void Terminate() {
    if (closed_) return;
    closing_ = true;
    password_dialog_->Dismiss();
    message_dialog_->Dismiss();
    CloseNow(true);
  }

  void CloseNow(bool session_ending = false) {
    // Port closed, link told to stop and waited for while its hand-overs are still served.
    host_->Shutdown();
    closed_ = true;
    // At the end of a session the window goes with the process, once the system's call has
    // returned: destroying it inside that call waits on other programs that are ending too.
    if (!session_ending) window_->Destroy();
    PostQuitMessage(0);
  }

  // OperatorDialogs.
  int AskPassword(const std::string& close_password) override {
    if (closed_) return PortControlsView::kPasswordCancelled;
    return password_dialog_->Ask(close_password);
  }
  void ShowMessage(const std::string& text) override {
    if (!closed_) message_dialog_->ShowMessageDialog(text);
  }

  // The host first: its callbacks draw on the window until it has shut down.
  std::unique_ptr<Win32DriverHost> host_;
  std::unique_ptr<Win32MainWindow> window_;
  std::unique_ptr<Win32PasswordDialog> password_dialog_;
  std::unique_ptr<Win32MessageDialog> message_dialog_;
  std::unique_ptr<PortControls> port_controls_;
  std::unique_ptr<OperatorLogFile> operator_file_;
  bool started_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace

int RunOperatorWindow(const std::string& version_text) {
  BecomeDpiAware();
  OperatorProgram program(version_text);
  return program.Run();
}

}  // namespace drv
