// window_probe.exe: reads another program's windows the way an operator's eyes would, for the
// window tests under wine. Prints UTF-8, one line per window.
//   window_probe list TITLE   the top-level window whose title starts with TITLE and all its
//                             descendants: class, text, place in the top window's client
//                             area (left,top,width,height), visible, enabled
//   window_probe close TITLE  asks that window to close, as its close box does
//   window_probe minimise TITLE  minimises it, as its minimise box does
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring TextOf(HWND window) {
  wchar_t text[1024] = L"";
  SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000, nullptr);
  return text;
}

struct Search {
  std::wstring prefix;
  HWND found = nullptr;
};

BOOL CALLBACK FindByTitle(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<Search*>(context);
  wchar_t title[512] = L"";
  GetWindowTextW(window, title, 512);
  if (std::wstring(title).starts_with(search->prefix) && IsWindowVisible(window)) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

HWND g_top = nullptr;

void Print(HWND window) {
  wchar_t class_name[256] = L"";
  GetClassNameW(window, class_name, 256);
  RECT rect{};
  GetWindowRect(window, &rect);
  MapWindowPoints(HWND_DESKTOP, g_top, reinterpret_cast<POINT*>(&rect), 2);
  std::string text = Utf8(TextOf(window));
  for (char& ch : text) {
    if (ch == '\t' || ch == '\r' || ch == '\n') ch = ' ';
  }
  std::printf("%s\t%s\t%ld,%ld,%ld,%ld\t%d\t%d\n", Utf8(class_name).c_str(), text.c_str(), rect.left, rect.top,
              rect.right - rect.left, rect.bottom - rect.top, IsWindowVisible(window) ? 1 : 0,
              IsWindowEnabled(window) ? 1 : 0);
}

BOOL CALLBACK PrintChild(HWND window, LPARAM) {
  Print(window);
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_probe list|close|minimise TITLE\n");
    return 2;
  }
  // Places in the window's own pixels, whatever the screen's scaling.
  SetProcessDPIAware();
  Search search{argv[2]};
  EnumWindows(&FindByTitle, reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) {
    std::fprintf(stderr, "no window\n");
    return 1;
  }
  const std::wstring command = argv[1];
  if (command == L"close") return PostMessageW(search.found, WM_CLOSE, 0, 0) ? 0 : 1;
  if (command == L"minimise") return PostMessageW(search.found, WM_SYSCOMMAND, SC_MINIMIZE, 0) ? 0 : 1;
  g_top = search.found;
  Print(g_top);
  EnumChildWindows(g_top, &PrintChild, 0);
  std::fflush(stdout);
  return 0;
}
