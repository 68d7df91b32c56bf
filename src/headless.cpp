/*
 * Holds the two windowless entry points. RunCheckConfig loads the INI the way a start does, checks
 * the mapped serial device and an existing spool folder, and prints the values in effect in INI
 * layout, converted to UTF-8, followed by one comment line per problem. RunHeadless runs a
 * DriverHost under a QCoreApplication whose event loop a termination signal ends, and passes
 * operator lines through a QueuedLines writer to standard output. That writer is started before
 * the host and stopped after Shutdown, so both the first and the last log lines have a running
 * consumer.
 */
#include "headless.h"

#include <QCoreApplication>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/date_time.h"
#include "base/settings.h"
#include "base/text_encoding.h"
#include "platform/posix_files.h"
#include "platform/real_clock.h"
#include "base/background_tasks.h"
#include "receiver/com_names.h"
#include "base/version.h"
#include "app/operator_view.h"
#include "platform/driver_host.h"

namespace drv {

int RunCheckConfig(const std::string& ini_path) {
  PosixFiles files;
  std::vector<std::string> problems;
  FileInfo info;
  // Stat gives a non-zero error code when the file cannot be looked at for any reason; the load
  // below still runs and then yields the defaults.
  if (files.Stat(ini_path, info)) {
    problems.push_back("Файл настроек " + ini_path + " не найден, действуют значения по умолчанию");
  }
  const Settings s = LoadSettings(files, ini_path, &problems);
  const ServerHostSettings host = LoadServerHost(files, ini_path);
  const std::string folder = std::filesystem::path(ini_path).parent_path().string();
  // A relative name is taken from the INI's folder; an absolute name, or any name when the INI
  // sits in the current folder, stays as it is: conf/drvlarna.ini with PathForSoob spool gives
  // conf/spool.
  const auto in_folder = [&folder](const std::string& name) {
    return folder.empty() || (!name.empty() && name.front() == '/') ? name : folder + "/" + name;
  };
  // Checked only when a port is configured. The error_code overload of exists does not throw, and
  // an error counts as a missing device.
  if (s.ComPort != kNoPortMarker) {
    const std::string device = ResolveDevicePath("\\\\.\\" + s.ComPort, s.ComMap);
    std::error_code error;
    if (device.empty() || !std::filesystem::exists(device, error)) {
      problems.push_back("Порт " + Cp1251ToUtf8(s.ComPort) + ": устройство " +
                         (device.empty() ? std::string("не задано") : Cp1251ToUtf8(device) + " не найдено") +
                         " (раздел [ComMap])");
    }
  }
  // A missing spool folder is made at start; one that is there must take files.
  const std::string spool_prefix = in_folder(s.PathForSoob);
  if (std::error_code gone = files.Stat(SpoolFolderOf(spool_prefix), info); !gone) {
    if (const auto problem = SpoolFolderProblem(files, spool_prefix)) problems.push_back(*problem);
  }

  // Every value passes through Cp1251ToUtf8; flags print as 1 or 0 and numbers in decimal.
  const auto line = [](const char* key, const std::string& cp1251) {
    std::printf("%s=%s\n", key, Cp1251ToUtf8(cp1251).c_str());
  };
  std::printf("; %s\n[port]\n", ini_path.c_str());
  line("ComPort", s.ComPort);
  line("BaudRate", s.BaudRate);
  line("DataBits", s.DataBits);
  line("Parity", s.Parity);
  line("StopBits", s.StopBits);
  line("DTR", s.DTR ? "1" : "0");
  std::printf("\n[main]\n");
  line("Reg", s.Reg);
  line("Log", s.Log ? "1" : "0");
  line("SendK8", s.SendK8 ? "1" : "0");
  line("NotSendToDiskK8", s.NotSendToDiskK8 ? "1" : "0");
  line("FirstNumber", std::to_string(s.FirstNumber));
  line("PathForSoob", s.PathForSoob);
  line("Attention", FormatTime(s.Attention));
  line("Caption", s.Caption);
  line("LogMaxKB", std::to_string(s.LogMaxKB));
  line("LogFiles", std::to_string(s.LogFiles));
  line("MetricsFile", s.MetricsFile);
  std::printf("\n[ServerHost]\n");
  line("Address", host.Address);
  line("Port", std::to_string(host.Port));
  std::printf("\n[ComMap]\n");
  for (const auto& [name, device] : s.ComMap) line(name.c_str(), device);
  std::printf("\n");
  if (problems.empty()) {
    std::printf("; Ошибок нет\n");
    return 0;
  }
  for (const std::string& problem : problems) std::printf("; Ошибка: %s\n", problem.c_str());
  return 1;
}

namespace {

// Straight to the descriptor, not through stdio: a writer stuck on a full pipe must not hold
// the stream's lock that the process's exit takes to flush it.
void WriteOutputLine(const std::string& line) {
  const std::string bytes = line + "\n";
  std::size_t done = 0;
  // A pipe may take only part of the bytes, so the loop goes on from done, and a call cut short by
  // a signal is repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads any more: the line is lost, the driver goes on
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int RunHeadless(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("drvlarna");

  // A signal becomes an orderly quit from the event loop.
  if (!CallOnTerminationSignal(&app, [] { QCoreApplication::quit(); })) return 1;

  // A reader of the output that stalls (a stopped pager) must not stall the driver.
  RealClock output_clock;
  // The third callback makes the time-stamped line that stands for the `dropped` lines the writer
  // could not pass on.
  QueuedLines output(
      output_clock,
      [](const std::string& line) { WriteOutputLine(line); },
      [&output_clock](uint64_t dropped) {
        return FormatDateAndTime(output_clock.Now()) + " " + OperatorOutputDroppedText(dropped);
      });
  output.Start();
  // Only the log line is wired: without a window there are no indicators to draw and nothing to do
  // after a tick.
  DriverHost host({
      .log_line = [&output](const std::string& line) { output.Put(line); },
      .server_indicator = {},
      .station_indicator = {},
      .after_tick = {},
  });
  // Set before Start, as the host requires. Only the announced backlog line is printed; the
  // per-second OnBacklogText stays unset.
  host.OnBacklogAnnounced = [&host, &output](const std::string& text) {
    output.Put(FormatDateAndTime(host.clock().Now()) + " " + text);
  };
  const Driver::StartState state = host.Start();
  host.reporter().OperatorLog(HeadlessStartText(kFileVersion, host.driver().settings().ComPort, state,
                                                host.driver().HasServerLink()));

  const int code = QCoreApplication::exec();
  // Shutdown waits for the link thread, and the stop line is logged on this thread after it, so it
  // follows the link's last lines; output is then stopped within a bound.
  host.Shutdown();
  host.reporter().OperatorLog(kHeadlessStoppedText);
  output.StopWithin(kOperatorOutputStopBoundMs, "operator output");
  return code;
}

}  // namespace drv
