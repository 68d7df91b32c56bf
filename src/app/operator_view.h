#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/driver.h"
#include "app/port_controls.h"
#include "app/tray_status.h"
#include "base/background_tasks.h"
#include "base/text_encoding.h"
#include "base/operator_notice.h"
#include "base/reporting.h"
#include "base/rotating_log.h"

namespace drv {

// What the operator window shows and what its controls do, for any window toolkit. A skin
// (the Qt window, the Win32 window) draws OperatorScreen, appends the log lines it is given
// and forwards the operator's clicks here; it decides nothing itself. All texts here are
// UTF-8; texts that come from the configuration (the caption, port names) are Windows-1251
// there and converted on their way in and out.

// The window's own texts.
namespace view_text {
inline constexpr const char kWindowTitle[] = "Драйвер ПКС Ларна";
inline constexpr const char kBandTitle[] = "КПО Миреол 2008 - Драйвер ПКС Ларна";
inline constexpr const char kTrayHint[] = "Драйвер - ПКС Ларна";
inline constexpr const char kStatusPageButton[] = "Состояние";
inline constexpr const char kSetupPageButton[] = "Настройки";
inline constexpr const char kStationLabel[] = "Контроль связи со станцией";
inline constexpr const char kElapsedInitial[] = "Время с последнего сообщения";
inline constexpr const char kServerLabel[] = "Связь с сервером сообщений";
inline constexpr const char kStartTimeLabel[] = "Дата и время запуска";
inline constexpr const char kClosePasswordLabel[] = "Пароль для закрытия";
inline constexpr const char kTestButton[] = "Тест";
inline constexpr const char kPortGroup[] = "Com порт";
inline constexpr const char kRescanButton[] = "Сканировать заново";
inline constexpr const char kTrayRestore[] = "Восстановить";
inline constexpr const char kTrayClose[] = "Закрыть";
inline constexpr const char kPasswordCaption[] = "Закрытый доступ";
inline constexpr const char kPasswordPrompt[] = "Введите пароль для доступа";
inline constexpr const char kOkButton[] = "ОК";
inline constexpr const char kCancelButton[] = "Отмена";
inline constexpr const char kMessageCaption[] = "advsm";
inline constexpr const char kWrongClosePassword[] = "Не правильный пароль.";
}  // namespace view_text

// Where the window's controls sit, in pixels at 100 % scaling (a skin scales them with the
// screen). Places are relative to their parent: the window's client area, a page of
// Notebook1 or the group box. A width or height of 0 means: as wide or high as the text.
struct ControlPlace {
  const char* name;
  int left, top, width, height;
};
namespace view_layout {
inline constexpr int kClientWidth = 447;
inline constexpr int kClientHeight = 332;
inline constexpr ControlPlace kTitleBand{"AdvToolBarPager1", 0, 0, kClientWidth, 57};
inline constexpr ControlPlace kPageButtonBand{"PageButtons", 0, 57, kClientWidth, 78};
inline constexpr ControlPlace kStatusPageButton{"AdvGlowButton28", 8, 6, 72, 66};  // in the band
inline constexpr ControlPlace kSetupPageButton{"AdvGlowButton47", 84, 6, 72, 66};
inline constexpr ControlPlace kNotebook{"Notebook1", 0, 135, kClientWidth, kClientHeight - 135};
// Page "Default".
inline constexpr ControlPlace kStationLabel{"Label5", 11, 11, 0, 0};
inline constexpr ControlPlace kStationImage{"Image2", 161, 10, 16, 16};
inline constexpr ControlPlace kElapsedLabel{"Label16", 183, 11, 0, 0};
inline constexpr ControlPlace kServerLabel{"Label17", 262, 13, 0, 0};
inline constexpr ControlPlace kServerImage{"Image3", 419, 12, 16, 16};
inline constexpr ControlPlace kStartTimeCaption{"Label9", 10, 38, 0, 0};
inline constexpr ControlPlace kStartTimeLabel{"Label10", 127, 38, 0, 0};
inline constexpr ControlPlace kClosePasswordCaption{"Label12", 10, 66, 0, 0};
inline constexpr ControlPlace kClosePasswordLabel{"Label13", 127, 66, 0, 0};
inline constexpr ControlPlace kBacklogLabel{"Label18", 170, 66, 269, 14};  // right-aligned
inline constexpr ControlPlace kMemo{"Memo1", 7, 85, 432, 100};
inline constexpr ControlPlace kTestButton{"Button1", 364, 34, 75, 19};  // never visible
// Page "setup".
inline constexpr ControlPlace kPortGroup{"AdvGroupBox1", 8, 8, 431, 90};
inline constexpr ControlPlace kPortList{"AdvOfficeComboBox1", 12, 26, 120, 24};  // in the group
inline constexpr ControlPlace kRunButton{"AdvGlowButton2", 144, 24, 120, 28};
inline constexpr ControlPlace kRescanButton{"AdvGlowButton1", 276, 24, 143, 28};
inline constexpr ControlPlace kPortStateLabel{"PortStateLabel", 12, 60, 407, 16};
inline constexpr int kPortListRows = 8;
// The password dialog Form2.
inline constexpr int kPasswordWidth = 281;
inline constexpr int kPasswordHeight = 93;
inline constexpr ControlPlace kPasswordPrompt{"Label1", 8, 8, 265, 17};
inline constexpr ControlPlace kPasswordEntry{"MaskEdit1", 8, 28, 265, 22};
inline constexpr ControlPlace kPasswordOk{"BitBtn1", 110, 60, 78, 25};
inline constexpr ControlPlace kPasswordCancel{"BitBtn2", 195, 60, 78, 25};
}  // namespace view_layout

// The tray icon's context menu AdvPopupMenu1, top to bottom; a separator has no text.
enum class TrayCommand { kNone, kRestore, kClose };
struct TrayMenuItem {
  const char* name;
  const char* text;
  TrayCommand command;
};
inline constexpr TrayMenuItem kTrayMenu[] = {
    {"N4", view_text::kTrayRestore, TrayCommand::kRestore},
    {"", nullptr, TrayCommand::kNone},
    {"N6", view_text::kTrayClose, TrayCommand::kClose},
};

// Characters (code points) of a UTF-8 text: what the operator counts, and what a Win32 text
// buffer counts for Cyrillic.
std::size_t Utf8Length(std::string_view text);
// The first max_chars characters of a UTF-8 text.
std::string Utf8Left(std::string_view text, std::size_t max_chars);

// A link indicator: a 16 x 16 white picture with a 2-pixel frame from (0,3) to (16,15)
// (right and bottom exclusive) and five 1-pixel stripes from y 5 to 11, all in the link's
// colour. The stripes' columns follow the phase 0..16; a column above 16 wraps back by 16;
// column 16 lies off the picture.
struct Rgb {
  uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const Rgb&) const = default;
};
inline constexpr Rgb kIndicatorWhite{255, 255, 255};
inline constexpr Rgb kIndicatorGreen{0, 128, 0};
inline constexpr Rgb kIndicatorRed{255, 0, 0};

struct IndicatorLook {
  static constexpr int kSize = 16;
  static constexpr int kFrameLeft = 0, kFrameTop = 3, kFrameRight = 16, kFrameBottom = 15;  // exclusive
  static constexpr int kFrameWidth = 2;
  static constexpr int kStripeTop = 5, kStripeBottom = 12;  // exclusive
  static constexpr int kStripes = 5;

  Rgb colour;
  std::array<int, kStripes> stripe_columns{};  // 0..16; 16 shows nothing
};
IndicatorLook LookOfIndicator(bool link_ok, int phase);
// The picture, row by row from the top: both skins put exactly these pixels on screen.
using IndicatorPixels = std::array<Rgb, IndicatorLook::kSize * IndicatorLook::kSize>;
IndicatorPixels PaintIndicatorPixels(bool link_ok, int phase);

struct IndicatorState {
  bool drawn = false;  // the server indicator stays empty while there is no server link
  bool ok = true;
  int phase = 0;
  bool operator==(const IndicatorState&) const = default;
};

// Where the message dialog advsm puts its parts for a text of a given length in characters.
// The dialog grows with the text: 10 pixels per character (a 12-point font less 2), the
// label spans the whole width from x = 2 and the 72-pixel "ОК" button is centred under it.
struct MessageDialogGeometry {
  static constexpr int kButtonWidth = 72;
  static constexpr int kPixelsPerCharacter = 10;
  static constexpr int kHeight = 72;
  static constexpr int kLabelTop = 10, kLabelHeight = 22;
  static constexpr int kButtonTop = 38, kButtonHeight = 25;
  static constexpr int kFontPixels = 16;  // bold Times New Roman

  int dialog_width = 0;
  int label_left = 0;
  int label_width = 0;
  int button_left = 0;  // integer part of (width - 72) / 2; negative for very short texts
};
MessageDialogGeometry ComputeMessageDialogGeometry(int text_length);

// The password dialog Form2: "ОК" with the entry equal to the close password (any entry when
// the password is empty) is kPasswordOk, another entry kPasswordWrong. Its entry takes at
// most kPasswordEntryLength digits, blanks for the positions not typed.
inline constexpr int kPasswordEntryLength = 5;
int CheckClosePassword(const std::string& close_password, const std::string& entered);

// What a close request comes to once the password dialog has answered.
struct CloseAnswer {
  bool close = false;
  std::string message;  // for advsm; empty: nothing to show
};
CloseAnswer AnswerCloseRequest(int password_result);

// The tray hint: the first line with the caption's tail, one line per problem, the backlog
// line when something waits; at most 127 characters (the Win32 tray's room), cut from the end.
inline constexpr std::size_t kTrayHintMaxChars = 127;
std::string ComposeTrayHint(const std::string& caption_tail, const std::vector<std::string>& problems,
                            const std::string& backlog_line);

// The log Memo1: lines are only appended, wrapped at the control's width (never scrolled
// sideways, so every line's date stays in view), the newest kMaxLines kept, shown scrolled
// to the end.
class OperatorLog {
 public:
  static constexpr std::size_t kMaxLines = 10000;
  static constexpr bool kWrapsAtWidth = true;

  // Returns how many of the oldest lines went to make room.
  std::size_t Append(const std::string& line);
  const std::deque<std::string>& lines() const { return lines_; }

 private:
  std::deque<std::string> lines_;
};

// The log's file in the working folder, kept beside the window's log as the Windows service
// keeps it: Windows-1251, CR LF, rotated by LogMaxKB and LogFiles. A failure to write is told
// once per run of failures (every line would repeat it), in the operator log the window still
// shows and in the exception report, and told again when the file is written once more.
inline constexpr const char kOperatorLogFileName[] = "drvlarna-operator.log";
class OperatorLogFile {
 public:
  // Until SetLimitsKB the file keeps the log's default limits.
  static constexpr uint64_t kStopBoundMs = 2000;

  OperatorLogFile(FileSystem& files, std::string path, Reporter& reporter);
  // Writes what is queued within kStopBoundMs; the rest is counted on the error stream.
  ~OperatorLogFile();
  // From now on lines are written by a thread of their own, in order, so that the caller never
  // waits for a slow or hung disk. At most `limit` lines wait; beyond that they are dropped,
  // and their count goes into the file once the writer catches up.
  void WriteOnOwnThread(const Clock& clock, std::size_t limit = BackgroundTasks::kDefaultLimit);
  void SetLimitsKB(int32_t max_kb, int32_t keep_files);
  void Append(const std::string& line);  // UTF-8, without its line end
  const std::string& path() const { return file_.path(); }

 private:
  void Write(const std::string& line);  // on the writer's thread when it runs

  RotatingLog file_;
  const Clock* clock_ = nullptr;
  Reporter& reporter_;
  OperatorNotices notices_;
  std::unique_ptr<BackgroundTasks> writer_;  // last: its thread uses the rest
};

// The operator log's first and last lines of a run without a window (headless output, the
// journal): the version, the port as the start left it and whether a server link exists.
std::string HeadlessStartText(const std::string& version, const std::string& com_port,
                              const Driver::StartState& state, bool server_link);
inline constexpr const char kHeadlessStoppedText[] = "drvlarna остановлен";
// The operator output's line for lines it dropped while its reader did not keep up.
std::string OperatorOutputDroppedText(uint64_t dropped);
inline constexpr uint64_t kOperatorOutputStopBoundMs = 2000;

enum class OperatorPage { kStatus = 0, kSetup = 1 };

// The port group's state. Running and stopped are what the stop/start button's caption
// says; retrying is running with the port away and being tried again (the caption still
// offers to stop it).
enum class PortRunState { kRunning, kStopped, kRetrying };

// Everything either skin puts on screen, apart from the log's lines.
struct OperatorScreen {
  std::string window_title = view_text::kWindowTitle;  // title bar, taskbar
  std::string band_title = view_text::kBandTitle;      // AdvToolBarPager1
  OperatorPage page = OperatorPage::kStatus;           // Notebook1; its page button pressed

  IndicatorState station{.drawn = true};  // Image2
  IndicatorState server;                  // Image3
  std::string elapsed_text = view_text::kElapsedInitial;  // Label16
  std::string start_time;                                 // Label10
  std::string close_password;                             // Label13
  std::string backlog_text;                               // Label18, right of the password

  // The port group on the page "setup".
  std::string run_caption = kRunCaptionStop;  // AdvGlowButton2
  bool port_controls_enabled = false;         // AdvGlowButton1 and AdvOfficeComboBox1
  std::vector<std::string> port_entries;      // AdvOfficeComboBox1's entries, UTF-8
  std::string port_list_text;                 // its text; need not be an entry
  PortRunState port_state = PortRunState::kRunning;
  std::string port_state_text;  // a line beside the group while retrying; empty otherwise

  // The tray icon TrayIcon1 and its menu AdvPopupMenu1 (view_text::kTrayRestore, a separator,
  // view_text::kTrayClose).
  std::string tray_hint = view_text::kTrayHint;
  bool tray_links_down = false;  // the program's icon with a red mark
  bool hidden = false;           // minimised into the tray
};

// How the view reaches its skin. Draw is told which parts changed.
class OperatorSkin {
 public:
  enum Part : unsigned {
    kTitles = 1u << 0,
    kPage = 1u << 1,
    kStationIndicator = 1u << 2,
    kServerIndicator = 1u << 3,
    kStatusTexts = 1u << 4,
    kPortGroup = 1u << 5,
    kTray = 1u << 6,
    kVisibility = 1u << 7,
    kAll = 0xFFu,
  };
  virtual ~OperatorSkin() = default;
  virtual void Draw(const OperatorScreen& screen, unsigned parts) = 0;
  // One new line at the end of Memo1, then shown scrolled to the end; the skin keeps the
  // newest OperatorLog::kMaxLines lines.
  virtual void AppendLogLine(const std::string& line) = 0;
  virtual void ShowBalloon(const TrayStatus::Balloon& balloon) = 0;
};

// The modal dialogs, shown by the skin: Form2 (returns PortControlsView::kPassword*) and advsm.
class OperatorDialogs {
 public:
  virtual ~OperatorDialogs() = default;
  virtual int AskPassword(const std::string& close_password) = 0;
  virtual void ShowMessage(const std::string& text) = 0;
};

// The operator window's state and decisions. The skin that owns it is drawn on every change;
// the window's owner feeds it the driver's state and forwards the port group's clicks to
// PortControls, which works on this view.
class OperatorView final : public PortControlsView {
 public:
  explicit OperatorView(OperatorSkin& skin);

  const OperatorScreen& screen() const { return screen_; }
  const OperatorLog& log() const { return log_; }
  // Where the password and message dialogs are shown; without them a stop is refused.
  void SetDialogs(OperatorDialogs* dialogs) { dialogs_ = dialogs; }

  // Window texts. The first non-empty caption (UTF-8) is appended as " - " + caption to the
  // window title, the title band and the tray hint's first line; later ones are ignored.
  void SetCaptionSuffix(const std::string& caption);
  void SetStationIndicator(bool ok, int phase);
  void SetServerIndicator(bool connected, int phase);
  void SetElapsedText(const std::string& text);
  void SetStartTime(const std::string& text);
  void SetClosePassword(const std::string& text);
  // The backlog line; also on the tray hint's last line while it differs from the empty one.
  void SetBacklogText(const std::string& text);
  void AppendLog(const std::string& line);

  void ShowPage(OperatorPage page);
  void ShowPage(int page);  // 0 status, 1 setup; others are ignored

  // The tray's picture and the problem lines of its hint (reason: lines separated by '\n').
  void SetTrayLinksDown(bool down, const std::string& reason);
  void ShowBalloon(const TrayStatus::Balloon& balloon) { skin_.ShowBalloon(balloon); }

  // Minimising: returns whether the skin hides the window (only where a tray can bring it
  // back). Restoring ("Восстановить", a double click on the tray icon) shows it again.
  bool Minimised(bool tray_available);
  void Restored();

  // The operator's own moves in the port list: an entry picked, or a name typed.
  void PortEntryPicked(int index);
  void PortListTextEdited(const std::string& text);
  // The retrying state of a port that is tried again after a failed open; text says so.
  void SetPortRetrying(bool retrying, const std::string& text);

  // The driver's state as the window shows it.
  void ShowStart(const Driver& driver, const Driver::StartState& state, PortControls& port_controls);
  void ShowStationIndicator(const Driver& driver);
  void ShowServerIndicator(const Driver& driver);
  // After each 200 ms tick: the elapsed time and the links in the tray, with its balloons.
  void ShowTick(const Driver& driver);

  // PortControlsView: captions UTF-8, port names Windows-1251.
  std::string RunCaption() const override { return screen_.run_caption; }
  void SetRunCaption(const std::string& caption) override;
  void SetPortControlsEnabled(bool enabled) override;
  void SetPortList(const std::vector<std::string>& entries) override;
  std::string PortListText() const override { return Utf8ToCp1251(screen_.port_list_text); }
  void SetPortListText(const std::string& text) override;
  void SelectFirstPortEntry() override;
  int AskPassword() override;
  void ShowMessage(const std::string& text) override;

  // The same port group in UTF-8, for the skin's own callers.
  void SetPortListUtf8(const std::vector<std::string>& entries);
  void SetPortListTextUtf8(const std::string& text);

 private:
  void Changed(unsigned parts) { skin_.Draw(screen_, parts); }
  void UpdateTrayHint();

  OperatorSkin& skin_;
  OperatorDialogs* dialogs_ = nullptr;
  OperatorScreen screen_;
  OperatorLog log_;
  std::string caption_tail_;  // " - " + caption, or empty
  std::vector<std::string> tray_problems_;
  std::string backlog_hint_;
  std::string port_problem_;
  TrayStatus tray_status_;
};

}  // namespace drv
