// What the operator reads in the headless driver's output (the systemd journal) about its
// configuration, its spool folder, the station link, a drain of the spool and a hex log that
// cannot be written, and what --check-config prints.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "driver_process.h"
#include "msgserver_process.h"
#include "pty_pair.h"

namespace drv::test {
namespace {

constexpr int kLineWaitMs = 20000;  // generous: the machine is busy

// "dd.mm.yyyy hh:mm:ss " then exactly `text`.
bool IsOperatorLine(const std::string& line, const std::string& text) {
  static const std::regex stamp(R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d )");
  return std::regex_search(line, stamp) && line.size() > 20 && line.substr(20) == text;
}

bool StartsOperatorLine(const std::string& line, const std::string& start) {
  return line.size() > 20 && line.compare(20, start.size(), start) == 0;
}

TEST(OperatorLines, ConfigurationSpoolFolderAndStationLinkReachTheOperatorLog) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  DriverProcess driver;
  ASSERT_TRUE(driver.ok());
  // A file where the spool folder should be: no spool file can be made under it.
  std::ofstream(driver.WorkPath("blocker")) << "x";
  driver.WriteIni("[port]\r\nComPort=COM1\r\nBaudRate=abc\r\n[ComMap]\r\nCOM1=" + pty.slave_path() +
                  "\r\n[main]\r\nSendK8=0\r\nLog=0\r\nAttention=00:00:02\r\nFoo=1\r\n"
                  "PathForSoob=blocker/spool/\r\nCaption=Демо\r\n");
  ASSERT_TRUE(driver.Start());

  const std::vector<std::string> config_lines = {
      "Файл настроек читается в кодировке Windows-1251, но записан как UTF-8 ([main] Caption); сохраните его в "
      "Windows-1251 или в UTF-8 с меткой BOM",
      "Неизвестная настройка [main] Foo, не используется",
      "Настройка [port] BaudRate=abc не читается, используется 9600",
  };
  for (const std::string& text : config_lines) {
    EXPECT_TRUE(driver->WaitForLine([&](const std::string& line) { return IsOperatorLine(line, text); }, kLineWaitMs))
        << text;
  }
  EXPECT_TRUE(driver->WaitForLine(
      [](const std::string& line) { return StartsOperatorLine(line, "Папка спула blocker/spool недоступна для записи"); },
      kLineWaitMs));
  EXPECT_TRUE(driver->WaitForLine(
      [](const std::string& line) {
        return IsOperatorLine(line, "Потеряна связь со станцией: от приёмника не пришло данных с момента запуска");
      },
      kLineWaitMs));

  ASSERT_TRUE(pty.Write({'x'}));
  EXPECT_TRUE(driver->WaitForLine(
      [](const std::string& line) { return IsOperatorLine(line, "Связь со станцией восстановлена"); }, kLineWaitMs));
  EXPECT_TRUE(driver->WaitForLine(
      [](const std::string& line) {
        return IsOperatorLine(line, "Потеряна связь со станцией: нет данных от приёмника дольше 00:00:02");
      },
      kLineWaitMs));

  EXPECT_EQ(driver->Stop(), 0);
  // Standard error has no part of it.
  const std::string errors = driver.Stderr();
  for (const char* word : {"Attention", "BaudRate", "Foo", "спула", "станцией"}) {
    EXPECT_EQ(errors.find(word), std::string::npos) << word << " in: " << errors;
  }
}

// A backlog of 1,500 files drained against a server that answers each one 8 ms late, so the
// drain takes more than 10 s: progress lines at least 10 s apart while it runs, then one line
// with the count and the time it took.
TEST(OperatorLines, DrainOfTheSpoolIsToldWhileItRunsAndAtItsEnd) {
  constexpr int kFiles = 1500;
  constexpr uint32_t kStoredEventType = 0x03000032;
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  DriverProcess driver;
  ASSERT_TRUE(driver.ok());
  std::filesystem::create_directories(driver.WorkPath("spool"));
  for (int i = 0; i < kFiles; ++i) {
    std::vector<char> bytes(24, 0);
    for (int b = 0; b < 4; ++b) bytes[b] = static_cast<char>(kStoredEventType >> (8 * b));
    bytes[4] = static_cast<char>(i & 0xFF);
    bytes[5] = static_cast<char>(i >> 8);
    char name[32];
    std::snprintf(name, sizeof name, "spool/%X.dd8", 0x10000000 + i);
    std::ofstream(driver.WorkPath(name), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  MsgServerProcess server;
  ASSERT_TRUE(server.Start({"--answer-delay-ms", "8"}));
  DriverConfig config;
  config.device = pty.slave_path();
  config.server_port = server.port();
  config.log = false;
  driver.WriteIni(MakeIni(config));
  ASSERT_TRUE(driver.Start());

  static const std::regex progress(
      R"(^(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d) Отправка спула: осталось файлов (\d+), скорость \d+,\d файла/с, до конца примерно \d+:\d\d:\d\d$)");
  static const std::regex end(
      R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d Отправка спула закончена: доставлено файлов (\d+) за 0:00:(\d\d)$)");
  std::vector<std::pair<int, int>> progress_seen;  // second of the day, files left
  std::smatch match;
  std::optional<std::string> end_line;
  int stored = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(38);
  while (!end_line && std::chrono::steady_clock::now() < until) {
    // The server's output is read as it comes, or its pipe fills and it stops answering.
    while (const auto line = server.ReadLine(0)) stored += line->starts_with("mtStoredEvent ") ? 1 : 0;
    const std::optional<std::string> line = driver->ReadLine(50);
    if (!line) continue;
    if (std::regex_match(*line, match, progress)) {
      const std::string t = match[1].str();
      progress_seen.emplace_back(std::stoi(t.substr(11, 2)) * 3600 + std::stoi(t.substr(14, 2)) * 60 + std::stoi(t.substr(17, 2)),
                                 std::stoi(match[2].str()));
    } else if (line->find("Отправка спула закончена") != std::string::npos) {
      end_line = *line;
    }
  }
  while (const auto line = server.ReadLine(0)) stored += line->starts_with("mtStoredEvent ") ? 1 : 0;
  ASSERT_TRUE(end_line) << "no end line; progress lines " << progress_seen.size() << ", files stored " << stored;
  ASSERT_TRUE(std::regex_match(*end_line, match, end)) << *end_line;
  EXPECT_EQ(std::stoi(match[1].str()), kFiles);
  EXPECT_GE(std::stoi(match[2].str()), 10) << *end_line;
  ASSERT_FALSE(progress_seen.empty()) << *end_line;
  for (std::size_t i = 0; i < progress_seen.size(); ++i) {
    EXPECT_GT(progress_seen[i].second, 0);
    EXPECT_LT(progress_seen[i].second, kFiles);
    if (i > 0) {
      // Seconds in the stamps: 10 s apart may show as 9.
      EXPECT_GE((progress_seen[i].first - progress_seen[i - 1].first + 86400) % 86400, 9);
      EXPECT_LT(progress_seen[i].second, progress_seen[i - 1].second);
    }
  }
  EXPECT_TRUE(SpoolFiles(driver.WorkPath("spool")).empty());
  EXPECT_EQ(driver->Stop(), 0);
  EXPECT_EQ(stored, kFiles);
}

// Nobody reads the operator output (a stopped pager on the journal): its pipe is full from
// the start, and every line from the receiver is still taken in and delivered to the server.
TEST(OperatorLines, AnOutputNobodyReadsHoldsUpNoLineFromTheReceiver) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  DriverProcess driver;
  ASSERT_TRUE(driver.ok());
  MsgServerProcess server;
  ASSERT_TRUE(server.Start({}));
  DriverConfig config;
  config.device = pty.slave_path();
  config.server_port = server.port();
  config.log = false;
  // Settings it does not know, each told in an operator line: far more than the pipe holds.
  std::string unknown;
  for (int n = 0; n < 300; ++n) unknown += "Unknown" + std::to_string(n) + "=1\r\n";
  std::string ini = MakeIni(config);
  ini.insert(ini.find("[main]\r\n") + 8, unknown);
  driver.WriteIni(ini);
  driver.stdout_pipe_bytes = 4096;
  ASSERT_TRUE(driver.Start());

  // Once the server hears of the port, the port is open.
  bool port_open = false;
  const auto open_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLineWaitMs);
  while (!port_open && std::chrono::steady_clock::now() < open_until) {
    const auto line = server.ReadLine(1000);
    port_open = line && line->starts_with("mtPortState") && line->find(" open=1") != std::string::npos;
  }
  ASSERT_TRUE(port_open);
  constexpr int kEvents = 5;
  for (int account = 1; account <= kEvents; ++account) {
    char text[32];
    std::snprintf(text, sizeof text, "R A800%05d67\r\n", account);
    ASSERT_TRUE(pty.Write(std::vector<uint8_t>(text, text + 15)));
    ::poll(nullptr, 0, 400);  // one packet each
  }
  int events = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLineWaitMs);
  while (events < kEvents && std::chrono::steady_clock::now() < until) {
    const auto line = server.ReadLine(1000);
    if (line && line->starts_with("mtEvent ")) ++events;
  }
  EXPECT_EQ(events, kEvents);
  EXPECT_EQ(driver->Stop(), 0) << driver->ending();
}

// The hex log cannot be written (a folder stands in its place): every line is still taken in
// and spooled, the failure is told once in the operator log and the exception report, not once
// per packet, and its end is told with the count of repeats.
TEST(OperatorLines, HexLogFailureIsToldOnceAndItsEnd) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  DriverProcess driver;
  ASSERT_TRUE(driver.ok());
  std::filesystem::create_directories(driver.WorkPath("drvlarna.log"));
  DriverConfig config;
  config.device = pty.slave_path();
  config.server_port = FreeLoopbackPort();  // no server: the lines go to the spool
  config.log = true;
  driver.WriteIni(MakeIni(config));
  ASSERT_TRUE(driver.Start());
  ASSERT_TRUE(WaitForPortOpenStart(driver.process(), 0, kLineWaitMs));
  const auto write_line = [&](int account) {
    char text[32];
    std::snprintf(text, sizeof text, "R A800%05d67\r\n", account);
    return pty.Write(std::vector<uint8_t>(text, text + 15));
  };
  // One packet each: the packetiser closes a packet after 200 ms without data.
  for (int account = 1; account <= 8; ++account) {
    ASSERT_TRUE(write_line(account));
    ::poll(nullptr, 0, 400);
  }
  const auto event_files = [&] { return SpoolFiles(driver.WorkPath("spool")).size(); };
  for (int i = 0; i < 200 && event_files() < 8; ++i) ::poll(nullptr, 0, 50);
  EXPECT_GE(event_files(), 8u) << "every line is still handed on";

  std::filesystem::remove_all(driver.WorkPath("drvlarna.log"));
  ASSERT_TRUE(write_line(9));
  static const std::regex back(
      R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d Лог снова записывается: drvlarna\.log \(повторялось (\d+) раз\)$)");
  const std::optional<std::string> back_line =
      driver->WaitForLine([](const std::string& line) { return std::regex_match(line, back); }, kLineWaitMs);
  ASSERT_TRUE(back_line);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(*back_line, match, back));
  EXPECT_GE(std::stoi(match[1].str()), 1);
  EXPECT_EQ(driver->Stop(), 0);

  EXPECT_EQ(driver->CountLines("Не удалось записать лог"), 1);
  int told = 0;
  for (const std::string& line : driver->lines()) {
    told += std::regex_match(line, std::regex(R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d Не удалось записать лог drvlarna\.log: .+)")) ? 1 : 0;
  }
  EXPECT_EQ(told, 1);
  const std::string errors = driver.Stderr();
  std::size_t reports = 0;
  for (auto at = errors.find(" hex log "); at != std::string::npos; at = errors.find(" hex log ", at + 1)) ++reports;
  EXPECT_EQ(reports, 1u) << errors;
}

struct CheckCase {
  const char* name;
  std::string ini;  // empty: no file
  int exit_code;
  std::vector<std::string> shown;  // lines the output holds
};

class CheckConfig : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckConfig, PrintsTheConfigurationAndEveryProblem) {
  const CheckCase& c = GetParam();
  TempDir dir;
  if (!c.ini.empty()) std::ofstream(dir.path() / "drvlarna.ini", std::ios::binary) << c.ini;
  const std::string out = (dir.path() / "out.txt").string();
  const std::string command = "cd '" + dir.path().string() + "' && '" +
                              std::filesystem::absolute(BuiltProgram("src/drvlarna")).string() +
                              "' --check-config > out.txt 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
  const std::string printed = ReadWholeFile(out);
  for (const std::string& line : c.shown) EXPECT_NE(printed.find(line + "\n"), std::string::npos) << line << "\n" << printed;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckConfig,
    testing::Values(
        CheckCase{"Clean", "[main]\r\nCaption=\xC4\xE5\xEC\xEE\r\nAttention=00:05:00\r\n", 0,
                  {"ComPort=COM255", "Caption=Демо", "Attention=00:05:00", "; Ошибок нет"}},
        CheckCase{"Utf8Marked", "\xEF\xBB\xBF[main]\nCaption=Демо\n", 0, {"Caption=Демо", "; Ошибок нет"}},
        CheckCase{"NoFile", "", 1,
                  {"ComPort=COM255", "; Ошибка: Файл настроек drvlarna.ini не найден, действуют значения по умолчанию"}},
        CheckCase{"EveryProblem",
                  "[port]\nComPort=COM1\nBaudRate=abc\n[ComMap]\nCOM1=/dev/drvlarna-no-such-device\n"
                  "[main]\nAttention=99:99:99\nFoo=1\n[Mian]\n",
                  1,
                  {"BaudRate=9600", "Attention=00:10:00",
                   "; Ошибка: Настройка [port] BaudRate=abc не читается, используется 9600",
                   "; Ошибка: Настройка [main] Attention=99:99:99 не читается, используется 00:10:00",
                   "; Ошибка: Неизвестная настройка [main] Foo, не используется",
                   "; Ошибка: Неизвестный раздел [Mian], не используется",
                   "; Ошибка: Порт COM1: устройство /dev/drvlarna-no-such-device не найдено (раздел [ComMap])"}}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drv::test
