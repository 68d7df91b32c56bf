#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <string>

#include "app/operator_view.h"

class QAction;
class QButtonGroup;
class QComboBox;
class QIcon;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QSystemTrayIcon;
class QToolButton;

namespace drv {

// The application name and the window's title before its tail.
inline constexpr const char* kApplicationTitle = view_text::kWindowTitle;

// TForm1: the operator's main window (objectName "Form1"). A skin over OperatorView, which
// holds what the window shows and decides it: the window draws the view's screen and
// forwards the operator's moves to it, and reports its clicks as signals. The setters below
// go through the view.
//
// Layout: fixed client area 447 x 332, centred on the screen when first shown.
//   "AdvToolBarPager1"  title band, 57 px high
//   "AdvGlowButton28"   page button "Состояние" (page 0), "AdvGlowButton47" "Настройки" (page 1)
//   "Notebook1"         QStackedWidget with the pages "Default" (0) and "setup" (1)
//   page "Default": Label5, Image2 (station indicator), Label16 (elapsed time), Label17,
//     Image3 (server indicator, empty until SetServerIndicator), Label9, Label10 (start
//     time), Label12, Label13 (close password), Memo1 (log, newest 10000 lines kept),
//     Button1 "Тест" (hidden; clicking it programmatically emits testClicked)
//   page "setup": group "AdvGroupBox1" "Com порт" with the port list "AdvOfficeComboBox1",
//     the start/stop button "AdvGlowButton2", the rescan button "AdvGlowButton1" and the
//     line "PortStateLabel" while the port is being retried
// Places and texts come from view_layout and view_text (app/operator_view.h).
//   tray icon "TrayIcon1" with the menu "AdvPopupMenu1": "N4" Восстановить, "N6" Закрыть
//
// The window never closes by itself: its close box and the tray's "Закрыть" both emit
// closeRequested(); the owner asks for the password and then calls ForceClose().
// Minimising hides the window into the tray when the desktop has one; otherwise the window
// stays minimised in the taskbar so that it can still be reached.
//
// Wiring notes: keep QApplication::quitOnLastWindowClosed false while the window can hide
// into the tray (a dialog closing while the window is hidden would otherwise end the event
// loop), and do not set an application display name, which some platforms append to every
// window title.
class TForm1 : public QWidget, private OperatorSkin {
  Q_OBJECT
 public:
  enum Page { kStatusPage = 0, kSetupPage = 1 };

  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  static constexpr int kClientWidth = view_layout::kClientWidth;
  static constexpr int kClientHeight = view_layout::kClientHeight;
  static constexpr int kMemoMaxLines = static_cast<int>(OperatorLog::kMaxLines);

  OperatorView& view() { return view_; }
  const OperatorView& view() const { return view_; }

  // Appends " - " + caption to the window title, the title band and the tray hint.
  // Empty captions are ignored; only the first non-empty caption is applied.
  void SetCaptionSuffix(const QString& caption);

  // Redraws the indicators. ok picks green (true) or red; phase 0..16 places the stripes.
  void SetStationIndicator(bool ok, int phase);
  void SetServerIndicator(bool connected, int phase);

  void SetElapsedText(const QString& text);      // Label16
  void SetStartTime(const QString& text);        // Label10
  void SetClosePassword(const QString& text);    // Label13
  // "Label18", right of the close password: what waits to be sent. Also added to the tray
  // hint on a second line while something waits (text differs from the empty text).
  void SetBacklogText(const QString& text);
  QString BacklogText() const;

  // Appends one line to Memo1 and scrolls to it. The oldest lines go beyond kMemoMaxLines.
  void AppendLog(const QString& line);

  // Shows a page and presses its page button (releasing the other).
  void ShowPage(int page);
  int CurrentPage() const;

  // Port controls of the page "setup".
  void SetRunCaption(const QString& caption);    // "Остановить" / "Запустить"
  QString RunCaption() const;
  void SetPortControlsEnabled(bool enabled);     // rescan button and port list
  // Replaces the list's entries; the list text stays as it was.
  void SetPortList(const QStringList& ports);
  QStringList PortList() const;
  // The text shown in the port list; it need not be one of the entries.
  QString PortListText() const;
  void SetPortListText(const QString& text);
  // Makes the first entry the list text; with an empty list the text stays as it was.
  void SelectFirstPortEntry();

  // Shows the window restored from minimised or hidden, raised and active ("Восстановить").
  void Restore();

  // Lets the window close for real (after the right password) and closes it.
  void ForceClose();

  // Decides whether minimising hides into the tray. Defaults to asking the desktop
  // (QSystemTrayIcon::isSystemTrayAvailable); tests replace it.
  void SetTrayAvailabilityProbe(std::function<bool()> probe);

  QSystemTrayIcon* TrayIcon() const { return tray_; }

  // The tray while both links are up (the program's icon) or while either is down (the
  // program's icon with a red mark), the reason on a line of the hint after the title.
  void SetTrayLinksDown(bool down, const QString& reason);
  bool TrayShowsLinksDown() const { return view_.screen().tray_links_down; }
  // The picture the tray shows while a link is down.
  static QIcon LinksDownIcon();
  // A balloon from the tray icon (where the desktop shows them).
  void ShowTrayBalloon(const QString& title, const QString& text, bool warning);

 signals:
  void closeRequested();     // close box, Alt+F4 or the tray's "Закрыть"
  void runButtonClicked();   // "Остановить" / "Запустить"
  void rescanClicked();      // "Сканировать заново"
  void portSelected();       // the operator picked an entry of the port list
  void testClicked();        // the hidden "Тест" button

 protected:
  // OperatorSkin.
  void Draw(const OperatorScreen& screen, unsigned parts) override;
  void AppendLogLine(const std::string& line) override;
  void ShowBalloon(const TrayStatus::Balloon& balloon) override;

  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildTitleBand();
  void BuildPageButtons();
  void BuildStatusPage(QWidget* page);
  void BuildSetupPage(QWidget* page);
  void BuildTray();
  // The labels left of the indicators are kept within their room in the current font.
  void FitLabels();

  OperatorView view_{static_cast<OperatorSkin&>(*this)};
  bool close_allowed_ = false;
  bool centred_ = false;
  std::function<bool()> tray_available_;

  QLabel* title_band_ = nullptr;
  QToolButton* status_button_ = nullptr;
  QToolButton* setup_button_ = nullptr;
  QButtonGroup* page_buttons_ = nullptr;
  QStackedWidget* notebook_ = nullptr;
  QLabel* station_label_ = nullptr;
  QLabel* station_image_ = nullptr;
  QLabel* server_label_ = nullptr;
  QLabel* server_image_ = nullptr;
  QLabel* elapsed_label_ = nullptr;
  QLabel* start_label_ = nullptr;
  QLabel* password_label_ = nullptr;
  QLabel* backlog_label_ = nullptr;
  bool links_down_shown_ = false;
  QPlainTextEdit* memo_ = nullptr;
  QComboBox* port_list_ = nullptr;
  QPushButton* run_button_ = nullptr;
  QPushButton* rescan_button_ = nullptr;
  QLabel* port_state_label_ = nullptr;  // what is wrong with the port while it is retried
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* tray_menu_ = nullptr;
};

}  // namespace drv
