#pragma once

#include <windows.h>

#include <string>

namespace drv {

// The two modal dialogs of the window, each created once and reused: Form2, which asks for
// the close password, and advsm, which shows one message. Both run their own message loop
// while shown, which keeps serving the driver's timers and the link's hand-overs.
class Win32ModalDialog {
 public:
  virtual ~Win32ModalDialog();
  Win32ModalDialog(const Win32ModalDialog&) = delete;
  Win32ModalDialog& operator=(const Win32ModalDialog&) = delete;

  HWND handle() const { return window_; }
  bool showing() const { return showing_; }
  // Ends a shown dialog as if cancelled (the session ends).
  void Dismiss();

 protected:
  Win32ModalDialog(HWND owner, const wchar_t* class_name, const std::wstring& caption);
  // Shows the dialog centred on the owner's monitor and runs it until End; returns End's value.
  int RunModal();
  void End(int result);
  virtual void OnCommand(int id) = 0;
  virtual void OnActivate() {}
  virtual void Layout(int dpi) = 0;
  HWND AddControl(const wchar_t* control_class, const std::wstring& text, DWORD style, int id);
  int dpi() const { return dpi_; }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  HWND owner_;
  HWND window_ = nullptr;
  bool showing_ = false;
  bool done_ = false;
  int result_ = 0;
  int dpi_ = 96;
};

// Form2 "Закрытый доступ": five digits at most, echoed as '*'; the entry keeps its text
// from one use to the next.
class Win32PasswordDialog final : public Win32ModalDialog {
 public:
  explicit Win32PasswordDialog(HWND owner);
  ~Win32PasswordDialog() override;
  // OK (1) with the right password, wrong (4), cancelled (2): PortControlsView's results.
  int Ask(const std::string& close_password);

 private:
  void OnCommand(int id) override;
  void OnActivate() override;
  void Layout(int dpi) override;

  std::string expected_;
  HFONT font_ = nullptr;
  HWND prompt_ = nullptr, entry_ = nullptr, ok_ = nullptr, cancel_ = nullptr;
};

// advsm: one centred line in bold Times New Roman over an "ОК" button; the dialog is as wide
// as the text's characters allow (10 pixels each).
class Win32MessageDialog final : public Win32ModalDialog {
 public:
  explicit Win32MessageDialog(HWND owner);
  ~Win32MessageDialog() override;
  void ShowMessageDialog(const std::string& text);

 private:
  void OnCommand(int id) override;
  void OnActivate() override;
  void Layout(int dpi) override;

  std::wstring text_;
  HFONT label_font_ = nullptr, button_font_ = nullptr;
  HWND label_ = nullptr, button_ = nullptr;
};

}  // namespace drv
