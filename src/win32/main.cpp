// drvlarna.exe: the Windows edition's entry. A GUI-subsystem program, so that no console
// window opens for the service; --headless writes to the console it was started from.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/operator_view.h"
#include "base/background_tasks.h"
#include "base/date_time.h"
#include "platform/real_clock.h"
#include "platform/win32_files.h"
#include "win32/console.h"
#include "win32/service.h"
#include "win32/version_resource.h"
#include "win32/win32_host.h"
#include "win32/window_program.h"

namespace drv {
namespace {

// Every line already ends in CR LF because the text is written as one piece; Out adds one more
// after the last line.
constexpr const char kUsage[] =
    "usage: drvlarna\r\n"
    "       drvlarna --headless\r\n"
    "       drvlarna --install-service [NAME] [--dir FOLDER]\r\n"
    "       drvlarna --uninstall-service [NAME]\r\n"
    "       drvlarna --help | --version\r\n"
    "\r\n"
    "Driver for the \"ПКС Ларна\" alarm receiver: reads event lines from the serial port and\r\n"
    "delivers them to the message server, keeping them in spool files while it is away.\r\n"
    "\r\n"
    "  (no option)          the operator window, ended with the close password it shows\r\n"
    "  --headless           run without a window until Ctrl-C, Ctrl-Break or the console\r\n"
    "                       closes; the operator log goes to the console\r\n"
    "  --install-service    register the service NAME (default drvlarna) that starts at\r\n"
    "                       boot and runs in FOLDER (default: the current folder); its\r\n"
    "                       operator log is drvlarna-operator.log there\r\n"
    "  --uninstall-service  stop and remove the service NAME\r\n"
    "\r\n"
    "Files, all in the current folder: drvlarna.ini (configuration), drvlarna.log (hex log\r\n"
    "of the receiver's data), drvlarna-errors.log (exception report), error.txt (error list)\r\n"
    "and the spool files *.dd8 under PathForSoob.";

// Read by StopHeadless on the console's control thread, and set only while RunHeadless's host
// exists.
Win32DriverHost* g_headless_host = nullptr;

void StopHeadless(void*) {
  if (g_headless_host != nullptr) g_headless_host->RequestStop();
}

int RunHeadless(ConsoleOutput& console) {
  // A reader of the output that stalls (a paused console, a full pipe) must not stall the driver.
  RealClock output_clock;
  // Lines are queued and handed to the console after Start; the last callback turns a count of
  // dropped lines into a dated line that reports it.
  QueuedLines output(
      output_clock, [&console](const std::string& line) { console.Out(line); },
      [&output_clock](uint64_t dropped) {
        return FormatDateAndTime(output_clock.Now()) + " " + OperatorOutputDroppedText(dropped);
      });
  output.Start();
  Win32DriverHost host(Win32DriverHost::Options{
      .work_dir = ".",
      .version_text = FileVersionText(OwnExecutablePath()),
      .log_line = [&output](const std::string& line) { output.Put(line); },
      .backlog_announced = [&output](const std::string& line) { output.Put(line); },
  });
  // Set before the handler is installed, so that a Ctrl-C arriving at once already reaches this
  // host.
  g_headless_host = &host;
  CallOnConsoleStop(&StopHeadless, nullptr, host.stopped_event());
  const Driver::StartState state = host.Start();
  const Settings& settings = host.driver().settings();
  host.reporter().OperatorLog(HeadlessStartText(FileVersionText(OwnExecutablePath()), settings.ComPort, state,
                                                host.driver().HasServerLink()));
  const int code = host.Run();
  host.Shutdown();
  host.reporter().OperatorLog(kHeadlessStoppedText);
  // Cleared before host goes out of scope, so a later console event finds no host to stop.
  g_headless_host = nullptr;
  // Comes last, so that the stopped line put just before still gets out, waiting no longer than
  // the bound.
  output.StopWithin(kOperatorOutputStopBoundMs, "operator output");
  return code;
}

std::wstring CurrentFolder() {
  std::wstring folder(MAX_PATH, L'\0');
  const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
  // GetCurrentDirectoryW returns the needed size when the buffer is too small, so a folder longer
  // than MAX_PATH gives an empty result; a failure returns 0 and gives the same.
  folder.resize(length < folder.size() ? length : 0);
  return folder;
}

int Main(const std::vector<std::wstring>& args) {
  ConsoleOutput console;
  // True when args[i] exists and is a value rather than the next option.
  const auto has = [&](std::size_t i) { return i < args.size() && !args[i].starts_with(L"--"); };
  if (args.empty()) return RunOperatorWindow(FileVersionText(OwnExecutablePath()));
  const std::wstring& option = args[0];
  if (option == L"--help" || option == L"-h" || option == L"/?") {
    console.Out(kUsage);
    return 0;
  }
  if (option == L"--version") {
    console.Out("drvlarna " + FileVersionText(OwnExecutablePath()));
    return 0;
  }
  // --headless takes no further words; any extra word falls through to the usage error.
  if (option == L"--headless" && args.size() == 1) return RunHeadless(console);
  if (option == L"--install-service") {
    std::size_t i = 1;
    std::wstring name = kDefaultServiceName;
    if (has(i)) name = args[i++];
    std::wstring folder = CurrentFolder();
    // For example, --install-service alarm --dir D:\drv takes the name at index 1 and the folder
    // at index 3. That leaves i at 4, the size, so the service is installed; a stray word leaves i
    // short and ends in the usage error.
    if (i + 1 < args.size() && args[i] == L"--dir") {
      folder = args[i + 1];
      i += 2;
    }
    if (i == args.size()) return InstallService(name, folder, console);
  }
  if (option == L"--uninstall-service" && args.size() <= 2) {
    return UninstallService(has(1) ? args[1] : std::wstring(kDefaultServiceName), console);
  }
  // The form InstallService writes into the service's command line: --service NAME --dir FOLDER.
  if (option == L"--service" && args.size() == 4 && args[2] == L"--dir") return RunAsService(args[1], args[3]);
  // Only the first word is named, even when a later one was the word not accepted.
  console.Err("drvlarna: unknown options " + Utf8FromWide(option) + "\r\n\r\n" + kUsage);
  return 2;
}

}  // namespace
}  // namespace drv

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> args;
  // Index 0 is the program's own path, so options start at 1.
  for (int i = 1; i < count; ++i) args.emplace_back(words[i]);
  LocalFree(words);
  return drv::Main(args);
}
