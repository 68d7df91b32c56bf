// What the operator reads in the headless driver's output (the systemd journal) about its
// configuration, its spool folder and the station link, and what --check-config prints.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "driver_process.h"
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
