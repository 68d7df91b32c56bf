#pragma once

#include <windows.h>

#include <string>

namespace drv {

// The tray icon TrayIcon1 of a window: its picture, its hint and balloons. The window passes
// the taskbar's restart (TaskbarCreated) to Readd, and kCallbackMessage carries the mouse's
// doings on the icon to the window (lParam: the mouse message).
class Win32TrayIcon {
 public:
  static constexpr UINT kCallbackMessage = WM_APP + 20;
  // The hint's room, without the terminating zero.
  static constexpr std::size_t kHintChars = 127;

  explicit Win32TrayIcon(HWND window);
  ~Win32TrayIcon();
  Win32TrayIcon(const Win32TrayIcon&) = delete;
  Win32TrayIcon& operator=(const Win32TrayIcon&) = delete;

  // The window that gets the icon's messages; before Add.
  void Attach(HWND window) { window_ = window; }
  // The message the shell broadcasts when the taskbar has started again.
  static UINT TaskbarCreatedMessage();

  // Adds the icon; false when there is no tray to add it to.
  bool Add(HICON icon, const std::string& hint);
  bool Readd() { return Add(icon_, hint_); }
  void SetIcon(HICON icon);
  void SetHint(const std::string& hint);
  void ShowBalloon(const std::string& title, const std::string& text, bool warning);
  void Remove();
  bool added() const { return added_; }

 private:
  NOTIFYICONDATAW Data(UINT flags) const;

  HWND window_;
  HICON icon_ = nullptr;
  std::string hint_;
  bool added_ = false;
};

// Shows the tray's context menu AdvPopupMenu1 at the mouse and returns the chosen command's
// id (0 for none); ids are the TrayCommand values.
int ShowTrayMenu(HWND window);

}  // namespace drv
