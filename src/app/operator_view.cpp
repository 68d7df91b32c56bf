/*
 * Implements the toolkit-independent operator window. Free helpers measure and cut UTF-8 text,
 * paint the link indicators pixel by pixel, size the message dialog and decide close requests.
 * OperatorLog keeps the window's lines in memory. OperatorLogFile writes them to a rotating file,
 * either directly or, once WriteOnOwnThread has run, through a background queue. OperatorView
 * keeps an OperatorScreen and, after each change, calls the skin's Draw with bits for the parts it
 * touched. The tray hint is rebuilt from the caption tail, the problem lines, the port problem and
 * the backlog line whenever one of them changes.
 */
#include "app/operator_view.h"

#include "app/backlog_monitor.h"
#include "base/date_time.h"
#include "base/text_encoding.h"

namespace drv {

std::size_t Utf8Length(std::string_view text) {
  std::size_t count = 0;
  // Each byte that is not a continuation byte starts a character, so "Пароль" (12 bytes) counts 6.
  for (const char ch : text) count += IsContinuation(static_cast<unsigned char>(ch)) ? 0 : 1;
  return count;
}

std::string Utf8Left(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsContinuation(static_cast<unsigned char>(text[i]))) continue;
    // Cuts at the lead byte of character max_chars + 1, so a multi-byte character is never split;
    // with max_chars 0 a non-empty text becomes empty.
    if (chars++ == max_chars) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

IndicatorLook LookOfIndicator(bool link_ok, int phase) {
  IndicatorLook look;
  look.colour = link_ok ? kIndicatorGreen : kIndicatorRed;
  for (int i = 0; i < IndicatorLook::kStripes; ++i) {
    // Stripe i sits at phase + i, wrapped once by 16: phase 14 gives columns 14, 15, 16, 1, 2.
    int column = phase + i;
    if (column > 16) column -= 16;
    look.stripe_columns[static_cast<std::size_t>(i)] = column;
  }
  return look;
}

IndicatorPixels PaintIndicatorPixels(bool link_ok, int phase) {
  using L = IndicatorLook;
  const IndicatorLook look = LookOfIndicator(link_ok, phase);
  IndicatorPixels pixels;
  pixels.fill(kIndicatorWhite);
  auto set = [&](int x, int y) {
    // Pixels outside the 16 x 16 picture are dropped, which is how column 16 shows nothing.
    if (x >= 0 && x < L::kSize && y >= 0 && y < L::kSize) pixels[static_cast<std::size_t>(y * L::kSize + x)] = look.colour;
  };
  // The 2-pixel pen lies inside the frame's rectangle.
  for (int y = L::kFrameTop; y < L::kFrameBottom; ++y) {
    for (int x = L::kFrameLeft; x < L::kFrameRight; ++x) {
      // A pixel is drawn when it lies within kFrameWidth of any side: rows 3-4 and 13-14, columns
      // 0-1 and 14-15.
      const bool edge = y < L::kFrameTop + L::kFrameWidth || y >= L::kFrameBottom - L::kFrameWidth ||
                        x < L::kFrameLeft + L::kFrameWidth || x >= L::kFrameRight - L::kFrameWidth;
      if (edge) set(x, y);
    }
  }
  for (const int column : look.stripe_columns) {
    for (int y = L::kStripeTop; y < L::kStripeBottom; ++y) set(column, y);
  }
  return pixels;
}

MessageDialogGeometry ComputeMessageDialogGeometry(int text_length) {
  MessageDialogGeometry g;
  // 21 characters give width 210 and button_left (210 - 72) / 2 = 69; 5 characters give 50 and
  // -11.
  g.dialog_width = text_length * MessageDialogGeometry::kPixelsPerCharacter;
  g.label_left = 2;
  g.label_width = g.dialog_width;
  // C++ division truncates toward zero, which is the integer part also for short texts.
  g.button_left = (g.dialog_width - MessageDialogGeometry::kButtonWidth) / 2;
  return g;
}

int CheckClosePassword(const std::string& close_password, const std::string& entered) {
  // An empty close password accepts any entry, a blank one included.
  if (close_password.empty() || entered == close_password) return PortControlsView::kPasswordOk;
  return PortControlsView::kPasswordWrong;
}

CloseAnswer AnswerCloseRequest(int password_result) {
  if (password_result == PortControlsView::kPasswordOk) return {.close = true, .message = {}};
  if (password_result == PortControlsView::kPasswordWrong) return {.close = false, .message = view_text::kWrongClosePassword};
  // Any other result, a cancelled dialog for one, neither closes nor shows a message.
  return {};
}

std::string ComposeTrayHint(const std::string& caption_tail, const std::vector<std::string>& problems,
                            const std::string& backlog_line) {
  std::string hint = view_text::kTrayHint + caption_tail;
  for (const std::string& problem : problems) {
    if (!problem.empty()) hint += "\n" + problem;
  }
  if (!backlog_line.empty()) hint += "\n" + backlog_line;
  // The cut comes last, so the backlog line loses characters first, then the problem lines from
  // the last one up.
  return Utf8Left(hint, kTrayHintMaxChars);
}

std::size_t OperatorLog::Append(const std::string& line) {
  lines_.push_back(line);
  std::size_t dropped = 0;
  // Dropping from the front keeps the newest kMaxLines lines.
  while (lines_.size() > kMaxLines) {
    lines_.pop_front();
    ++dropped;
  }
  return dropped;
}

OperatorLogFile::OperatorLogFile(FileSystem& files, std::string path, Reporter& reporter)
    : file_(files, std::move(path)),
      reporter_(reporter),
      notices_([&reporter](const std::string& text) { reporter.OperatorLog(text); }) {
  // Rotation problems go only to the exception report; write failures go through Write's notices
  // instead.
  file_.SetProblemHandler([this](const std::string& what) { reporter_.ReportException("operator log rotation", what); });
}

OperatorLogFile::~OperatorLogFile() {
  // clock_ is set only by WriteOnOwnThread, so only a started writer is stopped here, within
  // kStopBoundMs.
  if (clock_ != nullptr) StopTasksWithin(writer_, *clock_, kStopBoundMs, "operator log " + file_.path());
}

void OperatorLogFile::WriteOnOwnThread(const Clock& clock, std::size_t limit) {
  // A second call changes nothing: the first clock and limit stay.
  if (writer_) return;
  clock_ = &clock;
  writer_ = std::make_unique<BackgroundTasks>(clock, limit);
  writer_->Start();
}

void OperatorLogFile::SetLimitsKB(int32_t max_kb, int32_t keep_files) {
  const auto apply = [this, max_kb, keep_files] { file_.SetLimitsKB(max_kb, keep_files); };
  // With a writer the change is queued behind the lines already posted, so it takes effect in
  // order. Without a writer, or when Post refuses, it is applied at once on the caller's thread.
  if (!writer_ || !writer_->Post(apply)) apply();
}

void OperatorLogFile::Append(const std::string& line) {
  if (!writer_) {
    Write(line);
    return;
  }
  // The line is captured by value because it is written later on the writer's thread.
  writer_->Post([this, line] {
    // The count of dropped lines is written before the next line, so the file shows the gap where
    // it happened.
    if (const uint64_t dropped = writer_->TakeNewlyDropped(); dropped > 0) {
      Write(OperatorOutputDroppedText(dropped));
    }
    Write(line);
  });
}

void OperatorLogFile::Write(const std::string& line) {
  constexpr char kNoticeKey[] = "operator log file";
  std::string error;
  // Converted to Windows-1251 with CR LF. A success clears the notice, and the "written again"
  // text goes out only if a failure had been raised.
  if (file_.Append(Utf8ToCp1251(line) + "\r\n", &error)) {
    notices_.Clear(kNoticeKey, "Журнал оператора снова записывается: " + file_.path());
  } else if (notices_.Raise(kNoticeKey, "Не удалось записать журнал оператора " + file_.path() + ": " + error)) {
    reporter_.ReportException("operator log " + file_.path(), error);
  }
}

std::string HeadlessStartText(const std::string& version, const std::string& com_port,
                              const Driver::StartState& state, bool server_link) {
  // Three cases: the port opened, an open was tried and failed, or no open was tried.
  const char* port = state.port_open ? "открыт" : (state.port_tried ? "не открыт" : "не задан");
  return "drvlarna " + version + " работает без окна: порт " + Cp1251ToUtf8(com_port) + " " + port +
         ", связь с сервером " + (server_link ? "включена" : "выключена");
}

std::string OperatorOutputDroppedText(uint64_t dropped) {
  return "Вывод не успевал за журналом: пропущено строк: " + std::to_string(dropped);
}

OperatorView::OperatorView(OperatorSkin& skin) : skin_(skin) {}

void OperatorView::SetCaptionSuffix(const std::string& caption) {
  // A non-empty caption_tail_ means a caption is already set; later captions are ignored.
  if (caption.empty() || !caption_tail_.empty()) return;
  caption_tail_ = " - " + caption;
  screen_.window_title = view_text::kWindowTitle + caption_tail_;
  screen_.band_title = view_text::kBandTitle + caption_tail_;
  UpdateTrayHint();
  Changed(OperatorSkin::kTitles | OperatorSkin::kTray);
}

void OperatorView::SetStationIndicator(bool ok, int phase) {
  screen_.station = {.drawn = true, .ok = ok, .phase = phase};
  Changed(OperatorSkin::kStationIndicator);
}

void OperatorView::SetServerIndicator(bool connected, int phase) {
  screen_.server = {.drawn = true, .ok = connected, .phase = phase};
  Changed(OperatorSkin::kServerIndicator);
}

void OperatorView::SetElapsedText(const std::string& text) {
  if (text == screen_.elapsed_text) return;
  screen_.elapsed_text = text;
  Changed(OperatorSkin::kStatusTexts);
}

void OperatorView::SetStartTime(const std::string& text) {
  screen_.start_time = text;
  Changed(OperatorSkin::kStatusTexts);
}

void OperatorView::SetClosePassword(const std::string& text) {
  screen_.close_password = text;
  Changed(OperatorSkin::kStatusTexts);
}

void OperatorView::SetBacklogText(const std::string& text) {
  const bool text_changed = text != screen_.backlog_text;
  screen_.backlog_text = text;
  // The empty backlog text stays off the tray hint; the label still shows it.
  backlog_hint_ = text == kBacklogEmptyText ? std::string() : text;
  // The hint is compared before and after rebuilding, so Draw runs only when the label or the hint
  // really changed.
  const bool hint_changed = [&] {
    const std::string before = screen_.tray_hint;
    UpdateTrayHint();
    return before != screen_.tray_hint;
  }();
  if (text_changed || hint_changed) Changed(OperatorSkin::kStatusTexts | OperatorSkin::kTray);
}

void OperatorView::AppendLog(const std::string& line) {
  log_.Append(line);
  skin_.AppendLogLine(line);
}

void OperatorView::ShowPage(OperatorPage page) {
  screen_.page = page;
  Changed(OperatorSkin::kPage);
}

void OperatorView::ShowPage(int page) {
  // Any other number matches neither page and is ignored.
  if (page == static_cast<int>(OperatorPage::kStatus)) ShowPage(OperatorPage::kStatus);
  if (page == static_cast<int>(OperatorPage::kSetup)) ShowPage(OperatorPage::kSetup);
}

void OperatorView::UpdateTrayHint() {
  std::vector<std::string> problems = tray_problems_;
  if (!port_problem_.empty()) problems.push_back(port_problem_);
  screen_.tray_hint = ComposeTrayHint(caption_tail_, problems, backlog_hint_);
}

void OperatorView::SetTrayLinksDown(bool down, const std::string& reason) {
  std::vector<std::string> problems;
  if (down) {
    std::size_t start = 0;
    // Splits on '\n' and keeps empty pieces: "a\n\nb" gives a, "" and b. An empty reason gives one
    // empty line, which ComposeTrayHint skips.
    while (start <= reason.size()) {
      const std::size_t end = reason.find('\n', start);
      problems.push_back(reason.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // ShowTick calls this every tick, so nothing is redrawn unless the flag or the lines changed.
  if (down == screen_.tray_links_down && problems == tray_problems_) return;
  screen_.tray_links_down = down;
  tray_problems_ = std::move(problems);
  UpdateTrayHint();
  Changed(OperatorSkin::kTray);
}

bool OperatorView::Minimised(bool tray_available) {
  // Without a tray, hiding would lose the window: it stays minimised in the taskbar.
  if (!tray_available) return false;
  screen_.hidden = true;
  Changed(OperatorSkin::kVisibility);
  return true;
}

void OperatorView::Restored() {
  screen_.hidden = false;
  Changed(OperatorSkin::kVisibility);
}

void OperatorView::PortEntryPicked(int index) {
  // Indexes out of range, -1 included, are ignored.
  if (index < 0 || static_cast<std::size_t>(index) >= screen_.port_entries.size()) return;
  screen_.port_list_text = screen_.port_entries[static_cast<std::size_t>(index)];
  Changed(OperatorSkin::kPortGroup);
}

void OperatorView::PortListTextEdited(const std::string& text) {
  // The skin's control shows it already; nothing to draw.
  screen_.port_list_text = text;
}

void OperatorView::SetPortRetrying(bool retrying, const std::string& text) {
  if (retrying) {
    screen_.port_state = PortRunState::kRetrying;
  } else if (screen_.port_state == PortRunState::kRetrying) {
    // Leaving retrying falls back to the state that the run caption implies.
    screen_.port_state = screen_.run_caption == kRunCaptionStart ? PortRunState::kStopped : PortRunState::kRunning;
  }
  screen_.port_state_text = retrying ? text : std::string();
  // The state text doubles as the port's problem line in the tray hint; it is empty when not
  // retrying.
  port_problem_ = screen_.port_state_text;
  UpdateTrayHint();
  Changed(OperatorSkin::kPortGroup | OperatorSkin::kTray);
}

void OperatorView::ShowStart(const Driver& driver, const Driver::StartState& state, PortControls& port_controls) {
  SetClosePassword(driver.ClosePassword());
  // The caption comes from the configuration in Windows-1251 and is converted before
  // SetCaptionSuffix, which takes UTF-8.
  SetCaptionSuffix(Cp1251ToUtf8(driver.settings().Caption));
  port_controls.ShowStartState(state);
  ShowServerIndicator(driver);
  SetStartTime(FormatDateTimeShort(driver.StartTime()));
  ShowPage(OperatorPage::kStatus);
}

void OperatorView::ShowStationIndicator(const Driver& driver) {
  SetStationIndicator(driver.StationLinkOk(), driver.StationTick());
}

void OperatorView::ShowServerIndicator(const Driver& driver) {
  // Without a server link the indicator is never drawn and stays empty.
  if (!driver.HasServerLink()) return;
  SetServerIndicator(driver.ServerIndicatorConnected(), driver.ServerTick());
}

void OperatorView::ShowTick(const Driver& driver) {
  SetElapsedText(driver.ElapsedText());
  const PortRecovery& recovery = driver.port_recovery();
  const bool retrying = recovery.Recovering();
  // SetPortRetrying is called only when the retrying state flips, so the port group is not redrawn
  // every tick.
  if (retrying != (screen_.port_state == PortRunState::kRetrying)) {
    SetPortRetrying(retrying, retrying ? PortRecovery::LostText(recovery.LostPortName()) : std::string());
  }
  const ServerLink* link = driver.link();
  // tray_status_ is fed on every tick. The balloons it returns are shown after the tray's picture
  // and hint are updated.
  const auto balloons = tray_status_.Observe({.station_ok = driver.StationLinkOk(),
                                              .has_server_link = link != nullptr,
                                              .server_up = link != nullptr && link->ConnectionEstablished()});
  SetTrayLinksDown(!tray_status_.AllUp(), tray_status_.Reason());
  for (const TrayStatus::Balloon& balloon : balloons) skin_.ShowBalloon(balloon);
}

void OperatorView::SetRunCaption(const std::string& caption) {
  screen_.run_caption = caption;
  // While retrying, a caption change leaves the state alone; SetPortRetrying(false) later picks
  // the state from the caption.
  if (screen_.port_state != PortRunState::kRetrying) {
    screen_.port_state = caption == kRunCaptionStart ? PortRunState::kStopped : PortRunState::kRunning;
  }
  Changed(OperatorSkin::kPortGroup);
}

void OperatorView::SetPortControlsEnabled(bool enabled) {
  screen_.port_controls_enabled = enabled;
  Changed(OperatorSkin::kPortGroup);
}

void OperatorView::SetPortList(const std::vector<std::string>& entries) {
  std::vector<std::string> shown;
  shown.reserve(entries.size());
  for (const std::string& entry : entries) shown.push_back(Cp1251ToUtf8(entry));
  SetPortListUtf8(shown);
}

void OperatorView::SetPortListUtf8(const std::vector<std::string>& entries) {
  // The list text stays as it was.
  screen_.port_entries = entries;
  Changed(OperatorSkin::kPortGroup);
}

void OperatorView::SetPortListText(const std::string& text) { SetPortListTextUtf8(Cp1251ToUtf8(text)); }

void OperatorView::SetPortListTextUtf8(const std::string& text) {
  screen_.port_list_text = text;
  Changed(OperatorSkin::kPortGroup);
}

void OperatorView::SelectFirstPortEntry() {
  // Selecting the first entry of an empty list leaves the text as it is.
  if (screen_.port_entries.empty()) return;
  PortEntryPicked(0);
}

int OperatorView::AskPassword() {
  // Without dialogs the request counts as cancelled, which AnswerCloseRequest turns into no close.
  if (dialogs_ == nullptr) return kPasswordCancelled;
  return dialogs_->AskPassword(screen_.close_password);
}

void OperatorView::ShowMessage(const std::string& text) {
  if (dialogs_ != nullptr) dialogs_->ShowMessage(text);
}

}  // namespace drv
