/*
 * Helpers for drawing Win32 windows at any DPI: they make the process DPI-aware, find a window's
 * DPI, create fonts, measure text, and place and centre windows using sizes passed through Scaled.
 * Calls that only newer user32 versions export are looked up at run time, each with an older call
 * as the fallback, so the program still loads where they are absent.
 */
#include "win32/win32_ui.h"

#include "platform/win32_files.h"

namespace drv {

namespace {

// Returns null when user32 lacks the export. The module is already loaded through the program's
// own imports, so GetModuleHandleW finds it.
template <class F>
F UserCall(const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

}  // namespace

void BecomeDpiAware() {
  using SetContext = BOOL(WINAPI*)(HANDLE);
  if (const auto set_context = UserCall<SetContext>("SetProcessDpiAwarenessContext")) {
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, then the first per-monitor version.
    if (set_context(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)))) return;
    if (set_context(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-3)))) return;
  }
  using SetAware = BOOL(WINAPI*)();
  // On systems without awareness contexts, only system-wide DPI awareness is available.
  if (const auto set_aware = UserCall<SetAware>("SetProcessDPIAware")) set_aware();
}

int DpiOf(HWND window) {
  using GetDpi = UINT(WINAPI*)(HWND);
  // Looked up once; the result, null included, is kept for every later call.
  static const auto get_dpi = UserCall<GetDpi>("GetDpiForWindow");
  if (get_dpi != nullptr && window != nullptr) {
    const UINT dpi = get_dpi(window);
    if (dpi != 0) return static_cast<int>(dpi);
  }
  // Fallback: the screen's DPI, or 96 when even that reads as 0.
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : 96;
}

HFONT CreateUiFont(int dpi, int pixels, bool bold, const wchar_t* face) {
  // A negative height asks for the character height without internal leading, so the text itself
  // is Scaled(pixels, dpi) tall.
  return CreateFontW(-Scaled(pixels, dpi), 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                     DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                     DEFAULT_PITCH | FF_DONTCARE, face);
}

// Tries the faces in order and keeps the first one the system really maps to, found by comparing
// the face it selects. If none matches, the last font created is returned; an empty list returns
// nullptr.
HFONT CreateFirstFont(std::initializer_list<const wchar_t*> faces, int dpi, int pixels, bool bold) {
  HDC dc = GetDC(nullptr);
  HFONT chosen = nullptr;
  for (const wchar_t* face : faces) {
    if (chosen != nullptr) DeleteObject(chosen);
    chosen = CreateUiFont(dpi, pixels, bold, face);
    const HGDIOBJ old = SelectObject(dc, chosen);
    wchar_t got[LF_FACESIZE] = L"";
    GetTextFaceW(dc, LF_FACESIZE, got);
    SelectObject(dc, old);
    if (lstrcmpiW(got, face) == 0) break;
  }
  ReleaseDC(nullptr, dc);
  return chosen;
}

std::wstring Wide(const std::string& utf8) { return WideFromUtf8(utf8); }
std::string Utf8(const std::wstring& wide) { return Utf8FromWide(wide); }

void SetText(HWND control, const std::string& utf8) { SetWindowTextW(control, Wide(utf8).c_str()); }

std::wstring TextOf(HWND control) {
  // One extra character leaves room for the terminating zero; a failed read gives an empty string.
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
  const int length = GetWindowTextW(control, text.data(), static_cast<int>(text.size()));
  text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return text;
}

SIZE TextExtent(HWND control, const std::wstring& text, HFONT font) {
  SIZE size{0, 0};
  HDC dc = GetDC(control);
  // Measures with the given font in the control's own DC, then restores that DC's previous font.
  const HGDIOBJ old = SelectObject(dc, font);
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(dc, old);
  ReleaseDC(control, dc);
  return size;
}

void PlaceControl(HWND control, const ControlPlace& place, int dpi, int offset_left, int offset_top) {
  // The offsets are added to the place before scaling, so they are in the same unscaled units.
  MoveWindow(control, Scaled(place.left + offset_left, dpi), Scaled(place.top + offset_top, dpi), Scaled(place.width, dpi),
             Scaled(place.height, dpi), TRUE);
}

void SizeAndCentre(HWND window, int client_width, int client_height, int dpi) {
  RECT frame{0, 0, Scaled(client_width, dpi), Scaled(client_height, dpi)};
  const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  const DWORD ex_style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
  using AdjustForDpi = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  static const auto adjust_for_dpi = UserCall<AdjustForDpi>("AdjustWindowRectExForDpi");
  // Without AdjustWindowRectExForDpi, the frame is computed for the system DPI.
  if (adjust_for_dpi == nullptr || !adjust_for_dpi(&frame, style, FALSE, ex_style, static_cast<UINT>(dpi))) {
    AdjustWindowRectEx(&frame, style, FALSE, ex_style);
  }
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT& area = monitor.rcWork;
  // For example, a 1920-pixel-wide work area starting at 0 and a 500-pixel window give left =
  // (1920 - 500) / 2 = 710.
  const int left = area.left + ((area.right - area.left) - width) / 2;
  const int top = area.top + ((area.bottom - area.top) - height) / 2;
  SetWindowPos(window, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace drv
