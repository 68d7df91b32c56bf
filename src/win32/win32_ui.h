#pragma once

#include <windows.h>

#include <initializer_list>
#include <string>

#include "app/operator_view.h"

namespace drv {

// What the Win32 window and its dialogs share: per-monitor DPI, fonts, texts in UTF-16.

// Declares the process aware of each monitor's scaling where Windows can (10 1703 and
// later), else of the system's; older systems and wine without the call keep going unscaled.
void BecomeDpiAware();
// The dots per inch of the monitor a window is on (96 at 100 %).
int DpiOf(HWND window);
inline int Scaled(int pixels, int dpi) { return MulDiv(pixels, dpi, 96); }

// The window's font: small and condensed, so that the captions fit at 447 pixels.
HFONT CreateUiFont(int dpi, int pixels = 11, bool bold = false, const wchar_t* face = L"Tahoma");

// The first of the faces the system has (wine and older systems lack some); the last one
// when it has none of them, left to the font mapper.
HFONT CreateFirstFont(std::initializer_list<const wchar_t*> faces, int dpi, int pixels, bool bold);

std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);
void SetText(HWND control, const std::string& utf8);
std::wstring TextOf(HWND control);
// The size of a text in the control's font.
SIZE TextExtent(HWND control, const std::wstring& text, HFONT font);

// Moves a control to a place given at 100 % (relative to its parent) at the given scaling,
// plus an offset (the group box's place for the controls drawn inside it).
void PlaceControl(HWND control, const ControlPlace& place, int dpi, int offset_left = 0, int offset_top = 0);
// Sizes a top-level window so that its client area is width x height at 100 %, centred on
// its monitor's work area.
void SizeAndCentre(HWND window, int client_width, int client_height, int dpi);

}  // namespace drv
