/*
 * Keeps one notification-area icon for a window in the shell, with id 1 and callback message
 * kCallbackMessage, and builds the tray's popup menu. Win32TrayIcon remembers the icon and hint it
 * was given even while it is not shown, so Readd after a taskbar restart puts back the same state.
 * Every shell request is built by Data from the current fields. SetIcon and SetHint skip the shell
 * call when nothing changed or the icon is not added.
 */
#include "win32/win32_tray.h"

#include <shellapi.h>

#include <algorithm>

#include "app/operator_view.h"
#include "win32/win32_ui.h"

namespace drv {

namespace {

constexpr UINT kIconId = 1;

// Converts the text to UTF-16 and cuts it to N - 1 characters so it always ends with a zero; for
// the 128-character szTip that is at most 127 characters, matching kHintChars.
template <std::size_t N>
void CopyText(wchar_t (&target)[N], const std::string& utf8) {
  const std::wstring text = Wide(utf8);
  const std::size_t length = std::min(text.size(), N - 1);
  std::copy_n(text.begin(), length, target);
  target[length] = L'\0';
}

}  // namespace

Win32TrayIcon::Win32TrayIcon(HWND window) : window_(window) {}

Win32TrayIcon::~Win32TrayIcon() { Remove(); }

UINT Win32TrayIcon::TaskbarCreatedMessage() {
  // A function-local static: the message is registered on the first call only, and every later
  // call returns the same value.
  static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

NOTIFYICONDATAW Win32TrayIcon::Data(UINT flags) const {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = kIconId;
  data.uFlags = flags;
  data.uCallbackMessage = kCallbackMessage;
  data.hIcon = icon_;
  CopyText(data.szTip, hint_);
  return data;
}

bool Win32TrayIcon::Add(HICON icon, const std::string& hint) {
  icon_ = icon;
  hint_ = hint;
  NOTIFYICONDATAW data = Data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
  // After a restart of the taskbar the old icon is gone; a leftover one is replaced.
  if (added_) Shell_NotifyIconW(NIM_DELETE, &data);
  // added_ becomes true only when NIM_ADD succeeds, so with no tray the later calls do nothing
  // until an Add works.
  added_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  return added_;
}

void Win32TrayIcon::SetIcon(HICON icon) {
  if (icon == icon_) return;
  icon_ = icon;
  if (!added_) return;
  NOTIFYICONDATAW data = Data(NIF_ICON);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void Win32TrayIcon::SetHint(const std::string& hint) {
  if (hint == hint_) return;
  hint_ = hint;
  if (!added_) return;
  NOTIFYICONDATAW data = Data(NIF_TIP);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void Win32TrayIcon::ShowBalloon(const std::string& title, const std::string& text, bool warning) {
  if (!added_) return;
  // NIF_INFO alone changes only the balloon, leaving the icon and hint as they are.
  NOTIFYICONDATAW data = Data(NIF_INFO);
  CopyText(data.szInfoTitle, title);
  CopyText(data.szInfo, text);
  data.dwInfoFlags = warning ? NIIF_WARNING : NIIF_INFO;
  data.uTimeout = 10000;
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void Win32TrayIcon::Remove() {
  if (!added_) return;
  NOTIFYICONDATAW data = Data(0);
  Shell_NotifyIconW(NIM_DELETE, &data);
  added_ = false;
}

int ShowTrayMenu(HWND window) {
  HMENU menu = CreatePopupMenu();
  for (const TrayMenuItem& item : kTrayMenu) {
    // An entry with null text becomes a separator.
    if (item.text == nullptr) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(item.command), Wide(item.text).c_str());
    }
  }
  POINT at{};
  GetCursorPos(&at);
  // Without this the menu stays open when the operator clicks elsewhere.
  SetForegroundWindow(window);
  // With TPM_RETURNCMD the chosen id is returned instead of being sent as WM_COMMAND, and it is 0
  // when the menu is dismissed; TPM_NONOTIFY sends no menu notifications to the window.
  const int chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, window, nullptr);
  PostMessageW(window, WM_NULL, 0, 0);
  DestroyMenu(menu);
  return chosen;
}

}  // namespace drv
