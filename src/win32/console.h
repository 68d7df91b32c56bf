#pragma once

#include <string>

namespace drv {

// Standard output and error of a GUI-subsystem program: the parent's console when it has
// one (attached at the first use), else whatever the parent redirected them to. Lines go to a
// console as UTF-16 (WriteConsoleW), to a file or pipe as UTF-8; each ends with CR LF.
class ConsoleOutput {
 public:
  ConsoleOutput();
  void Out(const std::string& utf8_line);
  void Err(const std::string& utf8_line);

 private:
  void* out_;
  void* err_;
};

// Ctrl-C, Ctrl-Break, closing the console and the system's shut-down call `on_stop` (from
// a thread of the system's own); for the closing events it then waits on `stopped` (a
// Windows event) up to the system's 5 s, so the driver ends cleanly. A log-off is ignored:
// services receive it whenever any user logs off. Under wine, where a program started from a
// Unix shell has no console, it gets one of its own so that SIGINT arrives as Ctrl-C.
void CallOnConsoleStop(void (*on_stop)(void* context), void* context, void* stopped);

}  // namespace drv
