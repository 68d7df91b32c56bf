/*
 * Builds and runs the operator window in plain Win32: it registers two window classes, creates the
 * main window with its owner-drawn band, page buttons and two page windows, and routes their
 * messages into one member handler. The constructor's order matters: classes, window, instance
 * pointer, window procedure, DPI, controls, layout, tray, first draw. Layout recreates every
 * DPI-dependent font, icon and position, and runs again on each DPI change. Draw applies the
 * OperatorView's screen in parts chosen by flag bits, while OnCommand, OnDrawItem and the tray
 * events feed the operator's actions back to the view or the Handlers.
 */
#include "win32/win32_window.h"

#include <array>
#include <cstdint>
#include <vector>

#include "win32/win32_ui.h"

namespace drv {

namespace {

namespace layout = view_layout;

constexpr wchar_t kMainClass[] = L"drvlarna.Form1";
constexpr wchar_t kPageClass[] = L"drvlarna.Page";
constexpr UINT kHideMessage = WM_APP + 21;
constexpr UINT kDpiChanged = 0x02E0;  // WM_DPICHANGED
// Resource ids of the pictures (drvlarna.rc).
constexpr int kAppIconId = 1;
constexpr int kStatusIconId = 2;
constexpr int kSetupIconId = 3;

// Consecutive ids from 10; kLabelId is shared by every label and both pages, so their
// notifications reach only the default cases of OnCommand and OnDrawItem.
enum ControlId : int {
  kTitleBandId = 10,
  kStatusButtonId,
  kSetupButtonId,
  kStationImageId,
  kServerImageId,
  kMemoId,
  kTestButtonId,
  kPortListId,
  kRunButtonId,
  kRescanButtonId,
  kLabelId,
};

constexpr COLORREF kBandTop = RGB(0x3a, 0x6e, 0xa5);
constexpr COLORREF kBandBottom = RGB(0x1f, 0x4e, 0x7f);
constexpr COLORREF kPressedFill = RGB(0xcc, 0xe4, 0xf7);
constexpr COLORREF kPressedFrame = RGB(0x33, 0x66, 0x99);

// Loads the icon resource at exactly size by size pixels; without LR_SHARED each returned icon
// belongs to the caller, who must DestroyIcon it.
HICON LoadIconSized(int id, int size) {
  return static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

// Every control starts at the parent's origin at 10 by 10 pixels; Layout gives it its real place
// and size. The id travels in the HMENU slot, as child windows require.
HWND Child(HWND parent, const wchar_t* control_class, const std::wstring& text, DWORD style, int id = kLabelId,
           DWORD ex_style = 0) {
  return CreateWindowExW(ex_style, control_class, text.c_str(), WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | style, 0, 0,
                         10, 10, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr),
                         nullptr);
}

// SS_NOPREFIX keeps an ampersand in the text visible instead of turning it into an underline.
HWND Label(HWND parent, const std::string& text, DWORD align = SS_LEFT) {
  return Child(parent, L"STATIC", Wide(text), align | SS_NOPREFIX);
}

void RegisterClasses() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW main{};
  main.cbSize = sizeof main;
  // The class procedure only defers to DefWindowProcW, so messages sent during CreateWindowExW get
  // default handling; the constructor then points each window at MainProc or PageProc.
  main.lpfnWndProc = [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT { return DefWindowProcW(w, m, wp, lp); };
  main.hInstance = instance;
  main.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  main.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  main.hIcon = LoadIconSized(kAppIconId, GetSystemMetrics(SM_CXICON));
  main.hIconSm = LoadIconSized(kAppIconId, GetSystemMetrics(SM_CXSMICON));
  main.lpszClassName = kMainClass;
  // The page class copies the main class but has no icons and its own name.
  WNDCLASSEXW page = main;
  page.hIcon = page.hIconSm = nullptr;
  page.lpszClassName = kPageClass;
  RegisterClassExW(&main);
  RegisterClassExW(&page);
}

}  // namespace

Win32MainWindow::Win32MainWindow(Handlers handlers) : handlers_(std::move(handlers)) {
  RegisterClasses();
  white_brush_ = CreateSolidBrush(RGB(255, 255, 255));
  window_ = CreateWindowExW(0, kMainClass, L"", WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN,
                            CW_USEDEFAULT, CW_USEDEFAULT, 100, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  // The instance pointer is stored before the procedure is switched, so the first message MainProc
  // receives already finds self.
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Win32MainWindow::MainProc));
  // The DPI is read before CreateControls and Layout, because every font, icon and place is scaled
  // by it.
  dpi_ = DpiOf(window_);
  app_icon_ = LoadIconSized(kAppIconId, GetSystemMetrics(SM_CXICON));
  app_icon_small_ = LoadIconSized(kAppIconId, GetSystemMetrics(SM_CXSMICON));
  links_down_icon_ = MakeLinksDownIcon();
  CreateControls();
  Layout();
  tray_.Attach(window_);
  // The first full draw runs before the tray icon is added, so the screen's texts, page and
  // indicators are already applied.
  Draw(view_.screen(), kAll);
  tray_.Add(app_icon_small_, view_.screen().tray_hint);
}

// Destroy runs first, so the fonts, icons and brush are freed only after the controls that use
// them are gone.
Win32MainWindow::~Win32MainWindow() {
  Destroy();
  for (HFONT font : {font_, band_font_}) {
    if (font != nullptr) DeleteObject(font);
  }
  for (HFONT font : fitted_fonts_) {
    if (font != nullptr) DeleteObject(font);
  }
  for (HICON icon : {app_icon_, app_icon_small_, links_down_icon_, status_icon_, setup_icon_}) {
    if (icon != nullptr) DestroyIcon(icon);
  }
  DeleteObject(white_brush_);
}

// The tray icon is removed before the window check, so even a second call removes it; the
// remaining steps run only once, while window_ is set.
void Win32MainWindow::Destroy() {
  tray_.Remove();
  if (window_ == nullptr) return;
  // Clearing the instance pointers makes MainProc and PageProc fall back to DefWindowProcW for
  // messages sent while DestroyWindow tears the windows down.
  SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
  for (HWND page : {status_page_, setup_page_}) SetWindowLongPtrW(page, GWLP_USERDATA, 0);
  DestroyWindow(window_);
  window_ = nullptr;
}

void Win32MainWindow::CreateControls() {
  title_band_ = Child(window_, L"STATIC", L"", SS_OWNERDRAW, kTitleBandId);
  status_button_ = Child(window_, L"BUTTON", Wide(view_text::kStatusPageButton), BS_OWNERDRAW | WS_TABSTOP, kStatusButtonId);
  setup_button_ = Child(window_, L"BUTTON", Wide(view_text::kSetupPageButton), BS_OWNERDRAW | WS_TABSTOP, kSetupButtonId);

  // Both pages forward their children's notifications through PageProc; WS_EX_CONTROLPARENT lets
  // dialog-style Tab navigation enter the page's controls.
  for (HWND* page : {&status_page_, &setup_page_}) {
    // Not clipping its children: the group box leaves its inside to the page to paint.
    *page = Child(window_, kPageClass, L"", 0, kLabelId, WS_EX_CONTROLPARENT);
    SetWindowLongPtrW(*page, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrW(*page, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Win32MainWindow::PageProc));
  }
  SetWindowTextW(status_page_, L"Default");
  SetWindowTextW(setup_page_, L"setup");
  // Only the status page is visible at first; Draw's kPage part switches between the pages later.
  ShowWindow(setup_page_, SW_HIDE);

  HWND page = status_page_;
  station_label_ = Label(page, view_text::kStationLabel);
  station_image_ = Child(page, L"STATIC", L"", SS_OWNERDRAW, kStationImageId);
  elapsed_label_ = Label(page, "");
  server_label_ = Label(page, view_text::kServerLabel);
  server_image_ = Child(page, L"STATIC", L"", SS_OWNERDRAW, kServerImageId);
  start_caption_ = Label(page, view_text::kStartTimeLabel);
  start_label_ = Label(page, "");
  password_caption_ = Label(page, view_text::kClosePasswordLabel);
  password_label_ = Label(page, "");
  backlog_label_ = Label(page, "", SS_RIGHT);
  // Wrapped at the width and never scrolled sideways: every line's date stays in view.
  static_assert(OperatorLog::kWrapsAtWidth);
  memo_ = Child(page, L"EDIT", L"", WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, kMemoId);
  // A limit of 0 lifts the edit control's default text limit to its largest, so the log is bounded
  // only by kMaxLines in AppendLogLine.
  SendMessageW(memo_, EM_SETLIMITTEXT, 0, 0);
  test_button_ = Child(page, L"BUTTON", Wide(view_text::kTestButton), BS_PUSHBUTTON, kTestButtonId);
  // Nothing in this file shows the test button again.
  ShowWindow(test_button_, SW_HIDE);

  page = setup_page_;
  // Editable, so that the list can show the configured port even when it is not listed.
  port_list_ = Child(page, L"COMBOBOX", L"", CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL | WS_TABSTOP, kPortListId);
  // The run button starts without a caption; DrawPortGroup sets it from screen.run_caption.
  run_button_ = Child(page, L"BUTTON", L"", BS_PUSHBUTTON | WS_TABSTOP, kRunButtonId);
  rescan_button_ = Child(page, L"BUTTON", Wide(view_text::kRescanButton), BS_PUSHBUTTON | WS_TABSTOP, kRescanButtonId);
  port_state_label_ = Label(page, "");
  // Created last: below the controls it frames, which would otherwise be clipped away.
  port_group_ = CreateWindowExW(0, L"BUTTON", Wide(view_text::kPortGroup).c_str(), WS_CHILD | WS_VISIBLE | BS_GROUPBOX, 0,
                                0, 10, 10, page, nullptr, GetModuleHandleW(nullptr), nullptr);
}

// Called from the constructor and again on every DPI change: old fonts and icons are freed, new
// ones made at dpi_, and every control is resent its font and moved.
void Win32MainWindow::Layout() {
  for (HFONT font : {font_, band_font_}) {
    if (font != nullptr) DeleteObject(font);
  }
  font_ = CreateUiFont(dpi_);
  band_font_ = CreateUiFont(dpi_, 13, true);
  // The four captions fitted by FitLabelBefore and the owner-drawn controls are missing here;
  // those get fitted_fonts_ or draw with font_ themselves.
  for (HWND control : {status_button_, setup_button_, start_label_, password_label_, elapsed_label_, backlog_label_, memo_, test_button_, port_group_, port_list_, run_button_,
                       rescan_button_, port_state_label_}) {
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  }
  for (HICON icon : {status_icon_, setup_icon_}) {
    if (icon != nullptr) DestroyIcon(icon);
  }
  // The page-button icons are loaded at the scaled size, for example 48 pixels at 144 DPI, so
  // DrawPageButton's DrawIconEx need not stretch them.
  status_icon_ = LoadIconSized(kStatusIconId, Scaled(32, dpi_));
  setup_icon_ = LoadIconSized(kSetupIconId, Scaled(32, dpi_));

  PlaceControl(title_band_, layout::kTitleBand, dpi_);
  const ControlPlace& band = layout::kPageButtonBand;
  // The page buttons' places are relative to their band, hence the band's corner as offset; the
  // etched frame around them is painted in WM_PAINT.
  PlaceControl(status_button_, layout::kStatusPageButton, dpi_, band.left, band.top);
  PlaceControl(setup_button_, layout::kSetupPageButton, dpi_, band.left, band.top);
  PlaceControl(status_page_, layout::kNotebook, dpi_);
  PlaceControl(setup_page_, layout::kNotebook, dpi_);

  FitLabelBefore(station_label_, layout::kStationLabel, layout::kStationImage, fitted_fonts_[0]);
  FitLabelBefore(server_label_, layout::kServerLabel, layout::kServerImage, fitted_fonts_[1]);
  FitLabelBefore(start_caption_, layout::kStartTimeCaption, layout::kStartTimeLabel, fitted_fonts_[2]);
  FitLabelBefore(password_caption_, layout::kClosePasswordCaption, layout::kClosePasswordLabel, fitted_fonts_[3]);
  PlaceControl(station_image_, layout::kStationImage, dpi_);
  PlaceControl(server_image_, layout::kServerImage, dpi_);
  PlaceLabel(elapsed_label_, layout::kElapsedLabel);
  PlaceLabel(start_label_, layout::kStartTimeLabel);
  PlaceLabel(password_label_, layout::kClosePasswordLabel);
  PlaceControl(backlog_label_, layout::kBacklogLabel, dpi_);
  PlaceControl(memo_, layout::kMemo, dpi_);
  PlaceControl(test_button_, layout::kTestButton, dpi_);

  const ControlPlace& group = layout::kPortGroup;
  PlaceControl(port_group_, group, dpi_);
  // A drop-down's height includes its open list.
  ControlPlace list = layout::kPortList;
  // The 16 pixels per row are at 100 %; with, say, 8 rows the list gains 128 pixels before
  // scaling.
  list.height += layout::kPortListRows * 16;
  // The port controls are placed relative to the group box's corner, since they share its parent
  // page.
  PlaceControl(port_list_, list, dpi_, group.left, group.top);
  PlaceControl(run_button_, layout::kRunButton, dpi_, group.left, group.top);
  PlaceControl(rescan_button_, layout::kRescanButton, dpi_, group.left, group.top);
  PlaceControl(port_state_label_, layout::kPortStateLabel, dpi_, group.left, group.top);

  // Sized last, after all controls; on a DPI change Handle then moves the window to the system's
  // suggested rectangle.
  SizeAndCentre(window_, layout::kClientWidth, layout::kClientHeight, dpi_);
  InvalidateRect(window_, nullptr, TRUE);
}

// The label is as wide as its text plus 2 scaled pixels and exactly as tall as the text; for
// example at 144 DPI the extra width is 3 pixels.
void Win32MainWindow::PlaceLabel(HWND label, const ControlPlace& place) {
  const SIZE size = TextExtent(label, TextOf(label), font_);
  MoveWindow(label, Scaled(place.left, dpi_), Scaled(place.top, dpi_), size.cx + Scaled(2, dpi_), size.cy, TRUE);
}

void Win32MainWindow::FitLabelBefore(HWND label, const ControlPlace& place, const ControlPlace& neighbour,
                                     HFONT& fitted) {
  // Which fonts a machine has decides the width: the text must neither run under the
  // picture nor be cut.
  constexpr int kGap = 3;
  constexpr int kLargestPixels = 11, kSmallestPixels = 8;
  // The room runs from the label's left to 3 pixels before the neighbour; for example a label at 8
  // before a picture at 120 gets 109 pixels at 96 DPI and MulDiv's 164 at 144 DPI.
  const int room = Scaled(neighbour.left - kGap - place.left, dpi_);
  const std::wstring text = TextOf(label);
  if (fitted != nullptr) DeleteObject(fitted);
  int pixels = kLargestPixels;
  fitted = CreateUiFont(dpi_, pixels);
  // Shrinks one pixel at a time from 11 down to 8; at 8 the loop stops even if the text is still
  // wider than the room.
  while (pixels > kSmallestPixels && TextExtent(label, text, fitted).cx > room) {
    DeleteObject(fitted);
    fitted = CreateUiFont(dpi_, --pixels);
  }
  SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(fitted), FALSE);
  // The width is always the full room whichever font won, and the height is that font's text
  // height.
  MoveWindow(label, Scaled(place.left, dpi_), Scaled(place.top, dpi_), room, TextExtent(label, text, fitted).cy, TRUE);
}

void Win32MainWindow::Show() {
  ShowWindow(window_, SW_SHOWNORMAL);
  UpdateWindow(window_);
  SetForegroundWindow(window_);
}

void Win32MainWindow::Restore() {
  // The view learns of the restore first, so its screen is no longer hidden when a pending
  // kHideMessage checks it.
  view_.Restored();
  // SW_RESTORE brings the window back from minimised, and SW_SHOW is also needed because a hidden
  // window stays hidden after restoring.
  ShowWindow(window_, SW_RESTORE);
  ShowWindow(window_, SW_SHOW);
  SetForegroundWindow(window_);
}

// Each bit in parts redraws one area independently; a part whose bit is clear keeps what it last
// showed.
void Win32MainWindow::Draw(const OperatorScreen& screen, unsigned parts) {
  if (window_ == nullptr) return;
  if (parts & kTitles) {
    SetText(window_, screen.window_title);
    band_title_ = Wide(screen.band_title);
    // Also its window text, for whoever reads the window's texts (screen readers).
    SetWindowTextW(title_band_, band_title_.c_str());
    // Invalidated without erasing: DrawTitleBand paints every row of the band itself.
    InvalidateRect(title_band_, nullptr, FALSE);
  }
  if (parts & kPage) {
    const bool status = screen.page == OperatorPage::kStatus;
    ShowWindow(status ? status_page_ : setup_page_, SW_SHOW);
    ShowWindow(status ? setup_page_ : status_page_, SW_HIDE);
    // Both page buttons repaint, because DrawPageButton shows the current page's button as
    // pressed.
    InvalidateRect(status_button_, nullptr, FALSE);
    InvalidateRect(setup_button_, nullptr, FALSE);
  }
  if (parts & kStationIndicator) InvalidateRect(station_image_, nullptr, FALSE);
  if (parts & kServerIndicator) InvalidateRect(server_image_, nullptr, FALSE);
  if (parts & kStatusTexts) {
    SetText(elapsed_label_, screen.elapsed_text);
    SetText(start_label_, screen.start_time);
    SetText(password_label_, screen.close_password);
    SetText(backlog_label_, screen.backlog_text);
    // Re-placed after the new texts, because PlaceLabel sizes each label to its current text.
    PlaceLabel(elapsed_label_, layout::kElapsedLabel);
    PlaceLabel(start_label_, layout::kStartTimeLabel);
    PlaceLabel(password_label_, layout::kClosePasswordLabel);
  }
  if (parts & kPortGroup) DrawPortGroup(screen);
  if (parts & kTray) {
    // The icon is replaced only when the links-down state changes; the hint is set on every tray
    // draw.
    if (screen.tray_links_down != links_down_shown_) {
      links_down_shown_ = screen.tray_links_down;
      tray_.SetIcon(links_down_shown_ ? links_down_icon_ : app_icon_small_);
    }
    tray_.SetHint(screen.tray_hint);
  }
  // Hidden right after the minimising has ended, not from inside it.
  if ((parts & kVisibility) && screen.hidden) PostMessageW(window_, kHideMessage, 0, 0);
}

// drawing_ makes OnCommand ignore the combo box notifications that the changes below raise.
void Win32MainWindow::DrawPortGroup(const OperatorScreen& screen) {
  drawing_ = true;
  SetText(run_button_, screen.run_caption);
  EnableWindow(rescan_button_, screen.port_controls_enabled);
  EnableWindow(port_list_, screen.port_controls_enabled);
  SetText(port_state_label_, screen.port_state_text);
  std::vector<std::string> shown;
  const int count = static_cast<int>(SendMessageW(port_list_, CB_GETCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    // The buffer holds the entry plus its terminator; a failed length query gives CB_ERR, the cast
    // and the added 1 make that an empty buffer, and a non-positive copy result leaves an empty
    // entry.
    std::wstring entry(static_cast<std::size_t>(SendMessageW(port_list_, CB_GETLBTEXTLEN, i, 0)) + 1, L'\0');
    const auto length = SendMessageW(port_list_, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(entry.data()));
    entry.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    shown.push_back(Utf8(entry));
  }
  // The list is rebuilt only when its entries differ from the screen's, so an unchanged list keeps
  // its state while the operator uses it.
  if (shown != screen.port_entries) {
    SendMessageW(port_list_, CB_RESETCONTENT, 0, 0);
    for (const std::string& entry : screen.port_entries) {
      SendMessageW(port_list_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(entry).c_str()));
    }
  }
  const std::wstring text = Wide(screen.port_list_text);
  if (TextOf(port_list_) != text) {
    // A start index of -1 searches the whole list; when the text is not listed, CB_SETCURSEL with
    // -1 clears the selection.
    const auto index = SendMessageW(port_list_, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(text.c_str()));
    SendMessageW(port_list_, CB_SETCURSEL, index == CB_ERR ? static_cast<WPARAM>(-1) : static_cast<WPARAM>(index), 0);
    // Set after the selection, because selecting an entry replaces the edit text; this keeps an
    // unlisted configured port visible.
    SetWindowTextW(port_list_, text.c_str());
  }
  drawing_ = false;
}

// Each stored length counts the line's UTF-16 units plus the break after it. For example after
// "ab" and "cde" the lengths are [4, 3] and the text is "ab\r\ncde"; dropping the oldest deletes
// characters 0 to 4, that is "ab\r\n".
void Win32MainWindow::AppendLogLine(const std::string& line) {
  const std::wstring text = Wide(line);
  // Redraw is off while lines are added and removed, then turned on and the whole log invalidated
  // once at the end.
  SendMessageW(memo_, WM_SETREDRAW, FALSE, 0);
  const bool first = memo_line_lengths_.empty();
  if (!first) memo_line_lengths_.back() += 2;  // the line break before the new line
  memo_line_lengths_.push_back(static_cast<int>(text.size()));
  const int end = GetWindowTextLengthW(memo_);
  SendMessageW(memo_, EM_SETSEL, end, end);
  SendMessageW(memo_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(((first ? L"" : L"\r\n") + text).c_str()));
  // The driver runs for months; the oldest lines go so that memory stays bounded.
  while (memo_line_lengths_.size() > OperatorLog::kMaxLines) {
    SendMessageW(memo_, EM_SETSEL, 0, memo_line_lengths_.front());
    SendMessageW(memo_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
    memo_line_lengths_.pop_front();
  }
  const int new_end = GetWindowTextLengthW(memo_);
  // The caret is put at the new end and scrolled into view, so the newest line is shown.
  SendMessageW(memo_, EM_SETSEL, new_end, new_end);
  SendMessageW(memo_, EM_SCROLLCARET, 0, 0);
  SendMessageW(memo_, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(memo_, nullptr, TRUE);
}

void Win32MainWindow::ShowBalloon(const TrayStatus::Balloon& balloon) {
  tray_.ShowBalloon(balloon.title, balloon.text, balloon.warning);
}

// Whatever happens, the caller gets an icon of its own to destroy: a copy of the small app icon if
// the bitmap or the icon cannot be made.
HICON Win32MainWindow::MakeLinksDownIcon() const {
  // The program's icon with a red disc and a white bar in its lower right quarter.
  const int size = GetSystemMetrics(SM_CXSMICON);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = size;
  // A negative height makes the section top-down, so pixels[y * size + x] is row y from the top.
  info.bmiHeader.biHeight = -size;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (colour == nullptr) return CopyIcon(app_icon_small_);
  HDC dc = CreateCompatibleDC(nullptr);
  const HGDIOBJ old = SelectObject(dc, colour);
  DrawIconEx(dc, 0, 0, app_icon_small_, size, size, 0, nullptr, DI_NORMAL);
  // GDI may batch the DrawIconEx; flushing makes sure the icon is in the bits before they are
  // written directly.
  GdiFlush();
  auto* pixels = static_cast<uint32_t*>(bits);
  // At a small-icon size of 16 the disc has centre 11.52 and radius 4.48; the bar needs |dy| below
  // 0.896 and |dx| below 2.688, which holds only in row 11 for columns 9 to 13.
  const double centre = size * 0.72, radius = size * 0.28;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double dx = x + 0.5 - centre, dy = y + 0.5 - centre;
      if (dx * dx + dy * dy > radius * radius) continue;
      const bool bar = dy > -radius * 0.2 && dy < radius * 0.2 && dx > -radius * 0.6 && dx < radius * 0.6;
      // The alpha byte is FF, so the marks are opaque over the program's icon.
      pixels[y * size + x] = bar ? 0xFFFFFFFFu : 0xFFDC0000u;  // ARGB
    }
  }
  SelectObject(dc, old);
  DeleteDC(dc);
  HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
  ICONINFO icon{};
  icon.fIcon = TRUE;
  icon.hbmColor = colour;
  icon.hbmMask = mask;
  HICON made = CreateIconIndirect(&icon);
  // CreateIconIndirect makes its own copies of the bitmaps, so both are deleted here whether or
  // not the icon was made.
  DeleteObject(colour);
  DeleteObject(mask);
  return made != nullptr ? made : CopyIcon(app_icon_small_);
}

void Win32MainWindow::OnCommand(int id, int code) {
  switch (id) {
    case kStatusButtonId:
      if (code == BN_CLICKED) view_.ShowPage(OperatorPage::kStatus);
      break;
    case kSetupButtonId:
      if (code == BN_CLICKED) view_.ShowPage(OperatorPage::kSetup);
      break;
    case kRunButtonId:
      if (code == BN_CLICKED && handlers_.run_clicked) handlers_.run_clicked();
      break;
    case kRescanButtonId:
      if (code == BN_CLICKED && handlers_.rescan_clicked) handlers_.rescan_clicked();
      break;
    case kTestButtonId:
      if (code == BN_CLICKED && handlers_.test_clicked) handlers_.test_clicked();
      break;
    case kPortListId:
      // Changes made by DrawPortGroup are not the operator's and are ignored.
      if (drawing_) break;
      if (code == CBN_SELENDOK) {
        // The view receives the picked index first, and the port_selected handler runs after the
        // view has it.
        view_.PortEntryPicked(static_cast<int>(SendMessageW(port_list_, CB_GETCURSEL, 0, 0)));
        if (handlers_.port_selected) handlers_.port_selected();
      }
      if (code == CBN_EDITCHANGE) view_.PortListTextEdited(Utf8(TextOf(port_list_)));
      break;
    default:
      break;
  }
}

// An indicator without a picture gets the button face; otherwise its kSize by kSize pixels are
// stretched over the item's whole rectangle.
void Win32MainWindow::DrawIndicator(const DRAWITEMSTRUCT& item, const IndicatorState& state) {
  const RECT& area = item.rcItem;
  if (!state.drawn) {
    FillRect(item.hDC, &area, GetSysColorBrush(COLOR_BTNFACE));
    return;
  }
  constexpr int kSize = IndicatorLook::kSize;
  const IndicatorPixels pixels = PaintIndicatorPixels(state.ok, state.phase);
  std::array<uint32_t, kSize * kSize> bgra{};
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // Packed as 0x00RRGGBB, which in memory is the blue, green, red, unused byte order that a
    // 32-bit BI_RGB bitmap expects.
    bgra[i] = (uint32_t{pixels[i].red} << 16) | (uint32_t{pixels[i].green} << 8) | pixels[i].blue;
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = kSize;
  info.bmiHeader.biHeight = -kSize;  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  // Whole pixels when scaled: the picture stays sharp at 150 %.
  SetStretchBltMode(item.hDC, COLORONCOLOR);
  StretchDIBits(item.hDC, area.left, area.top, area.right - area.left, area.bottom - area.top, 0, 0, kSize, kSize,
                bgra.data(), &info, DIB_RGB_COLORS, SRCCOPY);
}

void Win32MainWindow::DrawPageButton(const DRAWITEMSTRUCT& item, const char* caption, HICON icon, bool pressed) {
  RECT area = item.rcItem;
  // The button looks pressed while its page is current or while the mouse holds it down.
  pressed = pressed || (item.itemState & ODS_SELECTED);
  if (pressed) {
    HBRUSH fill = CreateSolidBrush(kPressedFill);
    FillRect(item.hDC, &area, fill);
    DeleteObject(fill);
    HBRUSH frame = CreateSolidBrush(kPressedFrame);
    FrameRect(item.hDC, &area, frame);
    DeleteObject(frame);
  } else {
    FillRect(item.hDC, &area, GetSysColorBrush(COLOR_BTNFACE));
  }
  const int icon_size = Scaled(32, dpi_);
  // The icon is centred horizontally and sits 6 scaled pixels below the top; the caption starts 42
  // scaled pixels below the top, under the 32 pixel icon plus 4.
  const int icon_left = area.left + ((area.right - area.left) - icon_size) / 2;
  DrawIconEx(item.hDC, icon_left, area.top + Scaled(6, dpi_), icon, icon_size, icon_size, 0, nullptr, DI_NORMAL);
  RECT text_area = area;
  text_area.top = area.top + Scaled(6 + 32 + 4, dpi_);
  SetBkMode(item.hDC, TRANSPARENT);
  SetTextColor(item.hDC, GetSysColor(COLOR_BTNTEXT));
  const HGDIOBJ old = SelectObject(item.hDC, font_);
  std::wstring text = Wide(caption);
  DrawTextW(item.hDC, text.c_str(), static_cast<int>(text.size()), &text_area, DT_CENTER | DT_TOP | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(item.hDC, old);
  if (item.itemState & ODS_FOCUS) {
    RECT focus = area;
    // The focus rectangle is inset by 2 unscaled pixels at every DPI.
    InflateRect(&focus, -2, -2);
    DrawFocusRect(item.hDC, &focus);
  }
}

void Win32MainWindow::DrawTitleBand(const DRAWITEMSTRUCT& item) {
  const RECT& area = item.rcItem;
  const int height = area.bottom - area.top;
  // A vertical gradient, one band of rows at a time.
  for (int y = 0; y < height; ++y) {
    // Dividing by height - 1 makes the last row exactly the bottom colour. For example red runs
    // from 58 to 31 over 40 rows, and row 39 gives 58 + (-27) * 39 / 39 = 31. The guard avoids a
    // division by zero for a band one row high.
    const auto mix = [&](int top, int bottom) { return top + (bottom - top) * y / (height > 1 ? height - 1 : 1); };
    // A brush is created and deleted for every row.
    HBRUSH row = CreateSolidBrush(RGB(mix(GetRValue(kBandTop), GetRValue(kBandBottom)), mix(GetGValue(kBandTop), GetGValue(kBandBottom)),
                                      mix(GetBValue(kBandTop), GetBValue(kBandBottom))));
    const RECT line{area.left, area.top + y, area.right, area.top + y + 1};
    FillRect(item.hDC, &line, row);
    DeleteObject(row);
  }
  RECT text_area = area;
  text_area.left += Scaled(12, dpi_);
  SetBkMode(item.hDC, TRANSPARENT);
  SetTextColor(item.hDC, RGB(255, 255, 255));
  const HGDIOBJ old = SelectObject(item.hDC, band_font_);
  DrawTextW(item.hDC, band_title_.c_str(), static_cast<int>(band_title_.size()), &text_area,
            DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
  SelectObject(item.hDC, old);
}

// Only the five owner-drawn ids are painted here; any other item is left as it is.
void Win32MainWindow::OnDrawItem(const DRAWITEMSTRUCT& item) {
  const OperatorScreen& screen = view_.screen();
  switch (item.CtlID) {
    case kTitleBandId:
      DrawTitleBand(item);
      break;
    case kStatusButtonId:
      DrawPageButton(item, view_text::kStatusPageButton, status_icon_, screen.page == OperatorPage::kStatus);
      break;
    case kSetupButtonId:
      DrawPageButton(item, view_text::kSetupPageButton, setup_icon_, screen.page == OperatorPage::kSetup);
      break;
    case kStationImageId:
      DrawIndicator(item, screen.station);
      break;
    case kServerImageId:
      DrawIndicator(item, screen.server);
      break;
    default:
      break;
  }
}

void Win32MainWindow::OnTrayEvent(UINT mouse_message) {
  // The tray callback carries the mouse message in the low word of lparam, as Handle passes it.
  if (mouse_message == WM_LBUTTONDBLCLK) {
    Restore();
    return;
  }
  if (mouse_message != WM_RBUTTONUP && mouse_message != WM_CONTEXTMENU) return;
  // The returned command is compared with the two TrayCommand values; any other result, such as a
  // dismissed menu, does nothing.
  const int chosen = ShowTrayMenu(window_);
  if (chosen == static_cast<int>(TrayCommand::kRestore)) Restore();
  if (chosen == static_cast<int>(TrayCommand::kClose) && handlers_.close_requested) handlers_.close_requested();
}

LRESULT Win32MainWindow::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      OnCommand(LOWORD(wparam), HIWORD(wparam));
      return 0;
    case WM_DRAWITEM:
      OnDrawItem(*reinterpret_cast<const DRAWITEMSTRUCT*>(lparam));
      // Returning TRUE tells the parent the item was drawn.
      return TRUE;
    case WM_CTLCOLORSTATIC:
      // The read-only log on white, as a text area.
      if (reinterpret_cast<HWND>(lparam) == memo_) {
        SetBkColor(reinterpret_cast<HDC>(wparam), RGB(255, 255, 255));
        return reinterpret_cast<LRESULT>(white_brush_);
      }
      break;
    case WM_PAINT: {
      // The page buttons' band: an etched frame around them.
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window_, &paint);
      const ControlPlace& band = layout::kPageButtonBand;
      RECT frame{Scaled(band.left, dpi_), Scaled(band.top, dpi_), Scaled(band.left + band.width, dpi_),
                 Scaled(band.top + band.height, dpi_)};
      DrawEdge(dc, &frame, EDGE_ETCHED, BF_RECT);
      EndPaint(window_, &paint);
      return 0;
    }
    case WM_CLOSE:
      // Only the close password ends the program; the owner asks for it.
      if (handlers_.close_requested) handlers_.close_requested();
      return 0;
    case WM_SIZE:
      // The view decides whether to hide, knowing whether a tray icon exists to bring the window
      // back.
      if (wparam == SIZE_MINIMIZED) view_.Minimised(tray_.added());
      break;
    case kHideMessage:
      // Hidden only if the screen still says hidden and the window is still minimised, so a
      // restore in the meantime cancels the hiding.
      if (view_.screen().hidden && IsIconic(window_)) ShowWindow(window_, SW_HIDE);
      return 0;
    case Win32TrayIcon::kCallbackMessage:
      OnTrayEvent(static_cast<UINT>(LOWORD(lparam)));
      return 0;
    case WM_QUERYENDSESSION:
      // Always lets the session end.
      return TRUE;
    case WM_ENDSESSION:
      // The system ends the process soon after this returns: the driver stops here.
      if (wparam && handlers_.session_ending) handlers_.session_ending();
      return 0;
    case kDpiChanged: {
      // The low word is the new horizontal DPI; Layout rebuilds everything at it before the window
      // moves to the rectangle the system suggests.
      dpi_ = LOWORD(wparam);
      Layout();
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    default:
      // TaskbarCreated is broadcast when the taskbar is recreated, and the icon has to be added
      // again; the non-zero check keeps a failed message registration from matching message 0.
      if (message == Win32TrayIcon::TaskbarCreatedMessage() && message != 0) {
        tray_.Readd();
        return 0;
      }
      break;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

LRESULT CALLBACK Win32MainWindow::MainProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<Win32MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // A pointer stored for another window, or none at all after Destroy, sends the message to
  // default handling.
  if (self == nullptr || self->window_ != window) return DefWindowProcW(window, message, wparam, lparam);
  return self->Handle(message, wparam, lparam);
}

LRESULT CALLBACK Win32MainWindow::PageProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<Win32MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // A page forwards only the messages its children send to their parent, so notifications and
  // owner-draw requests from page controls reach the same Handle as the main window's own.
  if (self != nullptr && (message == WM_COMMAND || message == WM_DRAWITEM || message == WM_CTLCOLORSTATIC)) {
    return self->Handle(message, wparam, lparam);
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace drv
