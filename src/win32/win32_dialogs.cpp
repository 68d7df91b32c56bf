/*
 * Runs small modal windows of its own on the Win32 API. Win32ModalDialog creates a top-level
 * window that carries a pointer to itself and runs a private message loop in RunModal until End is
 * called. It forwards commands, activation and DPI changes to the subclass's OnCommand, OnActivate
 * and Layout. Win32PasswordDialog asks for the close password and returns the result of checking
 * it; Win32MessageDialog shows one line of text with an OK button, sized to that text. Each run
 * lays the dialog out anew for its window's DPI.
 */
#include "win32/win32_dialogs.h"

#include <algorithm>

#include "app/operator_view.h"
#include "app/port_controls.h"
#include "win32/win32_ui.h"

namespace drv {

namespace {

constexpr int kEntryId = 100;
constexpr int kLabelId = 101;
// What RunModal returns when the dialog is closed without an answer.
constexpr int kCancelled = PortControlsView::kPasswordCancelled;

}  // namespace

Win32ModalDialog::Win32ModalDialog(HWND owner, const wchar_t* class_name, const std::wstring& caption)
    : owner_(owner) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &Win32ModalDialog::Proc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  window_class.lpszClassName = class_name;
  // A second registration under the same name fails, and the window then uses the class already
  // registered.
  RegisterClassExW(&window_class);
  // Not owned by the main window: the dialog must show while that one hides in the tray.
  window_ = CreateWindowExW(WS_EX_DLGMODALFRAME, class_name, caption.c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU,
                            CW_USEDEFAULT, CW_USEDEFAULT, 100, 100, nullptr, nullptr, instance, this);
}

Win32ModalDialog::~Win32ModalDialog() {
  if (window_ != nullptr) {
    // Unhooked first, so the messages DestroyWindow sends go to the default procedure rather than
    // to an object being destroyed.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

HWND Win32ModalDialog::AddControl(const wchar_t* control_class, const std::wstring& text, DWORD style, int id) {
  // Layout sets the real position and size.
  return CreateWindowExW(0, control_class, text.c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, window_,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
}

int Win32ModalDialog::RunModal() {
  dpi_ = DpiOf(window_);
  Layout(dpi_);
  done_ = false;
  // Cancelled is the answer unless End gives another; this is what a loop ended by a quit returns.
  result_ = kCancelled;
  showing_ = true;
  const bool owner_was_enabled = owner_ != nullptr && IsWindowEnabled(owner_);
  // Disabling the owner keeps input away from it while the dialog runs; it is enabled again only
  // if it was enabled before.
  if (owner_was_enabled) EnableWindow(owner_, FALSE);
  ShowWindow(window_, SW_SHOW);
  SetForegroundWindow(window_);
  OnActivate();
  MSG message;
  while (!done_) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got <= 0) {
      // The program is ending: leave the quit for the main loop.
      PostQuitMessage(got == 0 ? static_cast<int>(message.wParam) : 0);
      break;
    }
    // Handles Tab, Enter and Esc: Enter asks DM_GETDEFID and sends IDOK, and Esc sends IDCANCEL,
    // both as WM_COMMAND.
    if (IsDialogMessageW(window_, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // The owner first, so that it gets the activation back.
  if (owner_was_enabled) EnableWindow(owner_, TRUE);
  ShowWindow(window_, SW_HIDE);
  showing_ = false;
  return result_;
}

void Win32ModalDialog::End(int result) {
  result_ = result;
  done_ = true;
  // Wakes the dialog's loop should this come from outside it.
  PostMessageW(window_, WM_NULL, 0, 0);
}

void Win32ModalDialog::Dismiss() {
  if (showing_) End(kCancelled);
}

LRESULT CALLBACK Win32ModalDialog::Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    // The this pointer given to CreateWindowExW arrives here; messages before WM_NCCREATE find no
    // pointer and get the default procedure.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* dialog = reinterpret_cast<Win32ModalDialog*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (dialog == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case WM_COMMAND:
      // Buttons send BN_CLICKED, and the dialog keys may send a command with no control handle, so
      // an Esc with no Cancel button still reaches OnCommand as IDCANCEL.
      if (HIWORD(wparam) == BN_CLICKED || lparam == 0) dialog->OnCommand(LOWORD(wparam));
      return 0;
    case WM_CLOSE:
      dialog->End(kCancelled);
      return 0;
    case WM_ACTIVATE: {
      const LRESULT result = DefWindowProcW(window, message, wparam, lparam);
      // Called after the default handling, so the subclass's choice of focus is the one that
      // stays.
      if (LOWORD(wparam) != WA_INACTIVE) dialog->OnActivate();
      return result;
    }
    case DM_GETDEFID:
      return MAKELRESULT(IDOK, DC_HASDEFID);
    case 0x02E0:  // WM_DPICHANGED
      // The new DPI is in the low word; fonts and positions are rebuilt for it.
      dialog->dpi_ = LOWORD(wparam);
      dialog->Layout(dialog->dpi_);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

Win32PasswordDialog::Win32PasswordDialog(HWND owner)
    : Win32ModalDialog(owner, L"drvlarna.Form2", Wide(view_text::kPasswordCaption)) {
  prompt_ = AddControl(L"STATIC", Wide(view_text::kPasswordPrompt), SS_LEFT | SS_NOPREFIX, kLabelId);
  // ES_NUMBER lets only digits be typed, and EM_LIMITTEXT caps their count at
  // kPasswordEntryLength.
  entry_ = AddControl(L"EDIT", L"", WS_TABSTOP | WS_BORDER | ES_PASSWORD | ES_NUMBER | ES_AUTOHSCROLL, kEntryId);
  SendMessageW(entry_, EM_LIMITTEXT, kPasswordEntryLength, 0);
  SendMessageW(entry_, EM_SETPASSWORDCHAR, L'*', 0);
  ok_ = AddControl(L"BUTTON", Wide(view_text::kOkButton), WS_TABSTOP | BS_DEFPUSHBUTTON, IDOK);
  cancel_ = AddControl(L"BUTTON", Wide(view_text::kCancelButton), WS_TABSTOP | BS_PUSHBUTTON, IDCANCEL);
}

Win32PasswordDialog::~Win32PasswordDialog() {
  if (font_ != nullptr) DeleteObject(font_);
}

void Win32PasswordDialog::Layout(int dpi) {
  // Each layout makes a font for the DPI and frees the previous one; the destructor frees the
  // last.
  if (font_ != nullptr) DeleteObject(font_);
  font_ = CreateUiFont(dpi, 12);
  for (HWND control : {prompt_, entry_, ok_, cancel_}) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
  PlaceControl(prompt_, view_layout::kPasswordPrompt, dpi);
  PlaceControl(entry_, view_layout::kPasswordEntry, dpi);
  PlaceControl(ok_, view_layout::kPasswordOk, dpi);
  PlaceControl(cancel_, view_layout::kPasswordCancel, dpi);
  SizeAndCentre(handle(), view_layout::kPasswordWidth, view_layout::kPasswordHeight, dpi);
}

int Win32PasswordDialog::Ask(const std::string& close_password) {
  expected_ = close_password;
  return RunModal();
}

void Win32PasswordDialog::OnActivate() {
  // The previous entry stays, selected, so that typing replaces it.
  SetFocus(entry_);
  SendMessageW(entry_, EM_SETSEL, 0, -1);
  InvalidateRect(entry_, nullptr, TRUE);
}

void Win32PasswordDialog::OnCommand(int id) {
  // The typed text goes to CheckClosePassword as UTF-8, and its answer is what Ask returns.
  if (id == IDOK) End(CheckClosePassword(expected_, Utf8(TextOf(entry_))));
  if (id == IDCANCEL) End(kCancelled);
}

Win32MessageDialog::Win32MessageDialog(HWND owner)
    : Win32ModalDialog(owner, L"drvlarna.advsm", Wide(view_text::kMessageCaption)) {
  // One line, centred both ways.
  label_ = AddControl(L"STATIC", L"", SS_CENTER | SS_CENTERIMAGE | SS_NOPREFIX, kLabelId);
  button_ = AddControl(L"BUTTON", Wide(view_text::kOkButton), WS_TABSTOP | BS_DEFPUSHBUTTON, IDOK);
}

Win32MessageDialog::~Win32MessageDialog() {
  if (label_font_ != nullptr) DeleteObject(label_font_);
  if (button_font_ != nullptr) DeleteObject(button_font_);
}

void Win32MessageDialog::Layout(int dpi) {
  using G = MessageDialogGeometry;
  if (label_font_ != nullptr) DeleteObject(label_font_);
  if (button_font_ != nullptr) DeleteObject(button_font_);
  // Characters as the operator counts them: every Cyrillic letter is one UTF-16 unit.
  const G geometry = ComputeMessageDialogGeometry(static_cast<int>(text_.size()));
  // Times New Roman where it exists; elsewhere a serif with Cyrillic glyphs narrow enough for
  // the 10 pixels per character the dialog allows, made smaller only if still too wide.
  constexpr int kSmallestPixels = 10;
  int pixels = G::kFontPixels;
  // Tries the first installed face at kFontPixels and shrinks one pixel at a time while the text
  // is wider than the scaled label, never below 10 pixels. For example, a 520-pixel line in a
  // 500-pixel label gets another try one pixel smaller.
  for (;;) {
    label_font_ = CreateFirstFont({L"Times New Roman", L"Liberation Serif", L"DejaVu Serif Condensed", L"DejaVu Serif"},
                                  dpi, pixels, true);
    if (pixels <= kSmallestPixels || TextExtent(label_, text_, label_font_).cx <= Scaled(geometry.label_width, dpi)) break;
    // Only the rejected font is deleted; the one kept is freed by the next Layout or by the
    // destructor.
    DeleteObject(label_font_);
    --pixels;
  }
  button_font_ = CreateUiFont(dpi, 12);
  SendMessageW(label_, WM_SETFONT, reinterpret_cast<WPARAM>(label_font_), TRUE);
  SendMessageW(button_, WM_SETFONT, reinterpret_cast<WPARAM>(button_font_), TRUE);
  PlaceControl(label_, {"Label1", geometry.label_left, G::kLabelTop, geometry.label_width, G::kLabelHeight}, dpi);
  PlaceControl(button_, {"Button1", geometry.button_left, G::kButtonTop, G::kButtonWidth, G::kButtonHeight}, dpi);
  // A window cannot be zero pixels wide; Esc and the close box still end an empty message.
  SizeAndCentre(handle(), std::max(geometry.dialog_width, 1), G::kHeight, dpi);
}

void Win32MessageDialog::ShowMessageDialog(const std::string& text) {
  text_ = Wide(text);
  SetWindowTextW(label_, text_.c_str());
  RunModal();
}

void Win32MessageDialog::OnActivate() { SetFocus(button_); }

void Win32MessageDialog::OnCommand(int id) {
  // OK, Enter and Esc all end the dialog with IDOK; ShowMessageDialog does not use the answer.
  if (id == IDOK || id == IDCANCEL) End(IDOK);
}

}  // namespace drv
