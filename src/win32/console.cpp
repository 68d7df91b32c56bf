/*
 * Sends the program's output lines to the parent's console or to wherever its standard handles
 * were redirected, and routes console stop events to one registered callback. ConsoleOutput
 * resolves its two handles once, at construction, and WriteLine picks the encoding for each
 * handle. CallOnConsoleStop fills the single g_stop_target and installs OnConsoleControl, which
 * the system calls on a thread of its own.
 */
#include "win32/console.h"

#include <windows.h>

#include "platform/win32_files.h"

namespace drv {
namespace {

// A redirected handle is kept as it is. Only when there is none and the parent's console was
// attached is the console's output buffer opened, so both streams then write to that console.
HANDLE StandardHandle(DWORD which, bool attached) {
  HANDLE handle = GetStdHandle(which);
  if ((handle == nullptr || handle == INVALID_HANDLE_VALUE) && attached) {
    handle = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  }
  return handle;
}

void WriteLine(HANDLE handle, const std::string& utf8_line) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console handle, which takes UTF-16; a file or pipe gets the
  // UTF-8 bytes unchanged.
  if (GetConsoleMode(handle, &mode)) {
    const std::wstring wide = WideFromUtf8(utf8_line) + L"\r\n";
    DWORD written = 0;
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  const std::string bytes = utf8_line + "\r\n";
  DWORD written = 0;
  WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

struct StopTarget {
  void (*on_stop)(void*) = nullptr;
  void* context = nullptr;
  HANDLE stopped = nullptr;
};
StopTarget g_stop_target;

// Returning TRUE tells the system the event is handled, so Ctrl-C and Ctrl-Break do not end the
// process; FALSE hands any other event on to the next handler.
BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_stop_target.on_stop(g_stop_target.context);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: wait for the closing steps, within the 5 s the
      // system allows.
      g_stop_target.on_stop(g_stop_target.context);
      WaitForSingleObject(g_stop_target.stopped, 4500);
      return TRUE;
    case CTRL_LOGOFF_EVENT:
      return TRUE;
    default:
      return FALSE;
  }
}

// Under wine a program started from a Unix shell has no console, and wine turns SIGINT into
// a Ctrl-C event only for a process that has one.
bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

ConsoleOutput::ConsoleOutput() {
  const bool attached = AttachConsole(ATTACH_PARENT_PROCESS) != 0;
  out_ = StandardHandle(STD_OUTPUT_HANDLE, attached);
  err_ = StandardHandle(STD_ERROR_HANDLE, attached);
}

void ConsoleOutput::Out(const std::string& utf8_line) { WriteLine(out_, utf8_line); }
void ConsoleOutput::Err(const std::string& utf8_line) { WriteLine(err_, utf8_line); }

void CallOnConsoleStop(void (*on_stop)(void* context), void* context, void* stopped) {
  g_stop_target = StopTarget{on_stop, context, stopped};
  if (GetConsoleWindow() == nullptr && UnderWine()) AllocConsole();
  SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
}

}  // namespace drv
