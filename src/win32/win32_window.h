#pragma once

#include <windows.h>

#include <array>
#include <deque>
#include <functional>
#include <string>

#include "app/operator_view.h"
#include "win32/win32_tray.h"

namespace drv {

// The operator window Form1 in plain Win32: the title band, the two page buttons, the pages
// "Default" and "setup", the tray icon. It draws what its OperatorView says and hands the
// operator's clicks on; it decides nothing itself.
class Win32MainWindow final : public OperatorSkin {
 public:
  struct Handlers {
    std::function<void()> close_requested;  // the close box, the tray's "Закрыть"
    std::function<void()> run_clicked;      // AdvGlowButton2
    std::function<void()> rescan_clicked;   // AdvGlowButton1
    std::function<void()> port_selected;    // an entry of AdvOfficeComboBox1 picked
    std::function<void()> test_clicked;     // Button1 (never visible)
    std::function<void()> session_ending;   // log-off or shut-down: end now, without asking
  };

  explicit Win32MainWindow(Handlers handlers);
  ~Win32MainWindow() override;
  Win32MainWindow(const Win32MainWindow&) = delete;
  Win32MainWindow& operator=(const Win32MainWindow&) = delete;

  OperatorView& view() { return view_; }
  HWND handle() const { return window_; }
  void Show();
  // "Восстановить": back from the tray.
  void Restore();
  // The tray icon goes and the window is destroyed.
  void Destroy();

  // OperatorSkin.
  void Draw(const OperatorScreen& screen, unsigned parts) override;
  void AppendLogLine(const std::string& line) override;
  void ShowBalloon(const TrayStatus::Balloon& balloon) override;

 private:
  static LRESULT CALLBACK MainProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK PageProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);
  void CreateControls();
  void Layout();
  // A label whose place has no size: as large as its text.
  void PlaceLabel(HWND label, const ControlPlace& place);
  // A label up to the control on its right, in a smaller font when its text is too wide.
  void FitLabelBefore(HWND label, const ControlPlace& place, const ControlPlace& neighbour, HFONT& fitted);
  void OnCommand(int id, int code);
  void OnDrawItem(const DRAWITEMSTRUCT& item);
  void DrawIndicator(const DRAWITEMSTRUCT& item, const IndicatorState& state);
  void DrawPageButton(const DRAWITEMSTRUCT& item, const char* caption, HICON icon, bool pressed);
  void DrawTitleBand(const DRAWITEMSTRUCT& item);
  void OnTrayEvent(UINT mouse_message);
  void DrawPortGroup(const OperatorScreen& screen);
  HICON MakeLinksDownIcon() const;

  Handlers handlers_;
  OperatorView view_{*this};
  HWND window_ = nullptr;
  int dpi_ = 96;
  HFONT font_ = nullptr, band_font_ = nullptr;
  // The fonts of the labels fitted before their neighbours (see FitLabelBefore).
  std::array<HFONT, 4> fitted_fonts_{};
  HICON app_icon_ = nullptr, app_icon_small_ = nullptr, links_down_icon_ = nullptr;
  HICON status_icon_ = nullptr, setup_icon_ = nullptr;
  HBRUSH white_brush_ = nullptr;

  HWND title_band_ = nullptr, status_button_ = nullptr, setup_button_ = nullptr;
  HWND status_page_ = nullptr, setup_page_ = nullptr;
  HWND station_label_ = nullptr, station_image_ = nullptr, elapsed_label_ = nullptr, server_label_ = nullptr,
       server_image_ = nullptr, start_caption_ = nullptr, start_label_ = nullptr, password_caption_ = nullptr,
       password_label_ = nullptr, backlog_label_ = nullptr, memo_ = nullptr, test_button_ = nullptr;
  HWND port_group_ = nullptr, port_list_ = nullptr, run_button_ = nullptr, rescan_button_ = nullptr,
       port_state_label_ = nullptr;

  Win32TrayIcon tray_{nullptr};
  std::wstring band_title_;
  bool links_down_shown_ = false;
  bool drawing_ = false;  // the window's own changes to the port list are no operator's picks
  // The length of each line in Memo1 with the line break after it, oldest first.
  std::deque<int> memo_line_lengths_;
};

}  // namespace drv
