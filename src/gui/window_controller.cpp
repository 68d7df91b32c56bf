#include "gui/window_controller.h"


#include "base/guarded.h"
#include "serverlink/server_link.h"

namespace drv {

namespace {

QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string ToUtf8(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace

QString DecodeCp1251(const std::string& bytes) { return FromUtf8(Cp1251ToUtf8(bytes)); }
std::string EncodeCp1251(const QString& text) { return Utf8ToCp1251(ToUtf8(text)); }

MainWindowController::MainWindowController(DriverHost::Options options)
    : form_(std::make_unique<TForm1>()),
      password_dialog_(std::make_unique<TForm2>()),
      message_dialog_(std::make_unique<Tadvsm>()) {
  host_ = std::make_unique<DriverHost>(
      DriverHost::Callbacks{
          .log_line = [this](const std::string& line) { LogLine(line); },
          .server_indicator = [this] { DrawServerIndicator(); },
          .station_indicator = [this] { DrawStationIndicator(); },
          .after_tick = [this] { AfterTick(); },
      },
      std::move(options));
  // The default limits until Start has read LogMaxKB and LogFiles.
  operator_file_ = std::make_unique<OperatorLogFile>(driver().files(), driver().PathIn(kOperatorLogFileName), host_->reporter());
  operator_file_->WriteOnOwnThread(host_->clock());
  host_->OnBacklogText = [this](const std::string& text) { form_->view().SetBacklogText(text); };
  form_->view().SetDialogs(this);
  port_controls_ = std::make_unique<PortControls>(host_->driver(), form_->view(), host_->reporter());

  // Queued: the password dialog must not run inside the window's close event or the tray
  // menu's trigger.
  connect(form_.get(), &TForm1::closeRequested, this, &MainWindowController::RequestClose, Qt::QueuedConnection);
  connect(form_.get(), &TForm1::runButtonClicked, this,
          [this] { Guarded("AdvGlowButton2Click", [this] { port_controls_->AdvGlowButton2Click(); }); });
  connect(form_.get(), &TForm1::rescanClicked, this,
          [this] { Guarded("AdvGlowButton1Click", [this] { port_controls_->AdvGlowButton1Click(); }); });
  connect(form_.get(), &TForm1::portSelected, this,
          [this] { Guarded("AdvOfficeComboBox1Select", [this] { port_controls_->AdvOfficeComboBox1Select(); }); });
  connect(form_.get(), &TForm1::testClicked, this,
          [this] { Guarded("Button1Click", [this] { driver().InjectTestLine(); }); });
}

MainWindowController::~MainWindowController() {
  // The link thread may still hand lines over: it must have ended while the views exist.
  host_->Shutdown();
  port_controls_.reset();
  // Its writer tells failures through the host.
  operator_file_.reset();
  host_.reset();
}

template <class F>
void MainWindowController::Guarded(const char* where, F&& body) {
  if (closing_ || closed_) return;
  RunGuarded(host_->reporter(), where, std::forward<F>(body));
}

void MainWindowController::Start() {
  if (started_) return;
  started_ = true;
  // Green before anything is known: the first tick tells the truth about the station.
  form_->view().SetStationIndicator(true, 0);
  const Driver::StartState state = host_->Start();
  operator_file_->SetLimitsKB(driver().settings().LogMaxKB, driver().settings().LogFiles);
  form_->view().ShowStart(driver(), state, *port_controls_);
}

void MainWindowController::DrawStationIndicator() { form_->view().ShowStationIndicator(driver()); }
void MainWindowController::DrawServerIndicator() { form_->view().ShowServerIndicator(driver()); }

void MainWindowController::LogLine(const std::string& line) {
  form_->view().AppendLog(line);
  if (operator_file_) operator_file_->Append(line);  // not before the host is complete
}

void MainWindowController::AfterTick() { form_->view().ShowTick(driver()); }

void MainWindowController::RequestClose() {
  if (closing_ || closed_ || !started_) return;
  closing_ = true;
  const CloseAnswer answer = AnswerCloseRequest(password_dialog_->Ask(FromUtf8(driver().ClosePassword())));
  if (closed_) return;  // ended by a signal while the dialog was open
  if (answer.close) {
    CloseNow();
    return;
  }
  if (!answer.message.empty()) message_dialog_->ShowMessageDialog(FromUtf8(answer.message));
  closing_ = false;
}

void MainWindowController::Terminate() {
  if (closed_) return;
  closing_ = true;
  // A dialog left open would keep its own event loop running after the program has ended.
  if (password_dialog_->isVisible()) password_dialog_->reject();
  if (message_dialog_->isVisible()) message_dialog_->reject();
  CloseNow();
}

void MainWindowController::CloseNow() {
  // Port closed, link told to stop and waited for while its hand-overs are still served.
  host_->Shutdown();
  closed_ = true;
  form_->ForceClose();
  emit closed();
}

int MainWindowController::AskPassword(const std::string& close_password) {
  if (closed_) return PortControlsView::kPasswordCancelled;
  return password_dialog_->Ask(FromUtf8(close_password));
}

void MainWindowController::ShowMessage(const std::string& text) {
  if (closed_) return;
  message_dialog_->ShowMessageDialog(FromUtf8(text));
}

}  // namespace drv
