// The built driver against a receiver whose USB adapter comes late, comes and goes, is
// renamed, is re-pointed, or is reached by a second driver: a pty behind a [ComMap] link,
// the program run headless in a folder of its own.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "integration/driver_process.h"
#include "integration/msgserver_process.h"
#include "integration/pty_receiver.h"

namespace drv {
namespace {

using Clock = std::chrono::steady_clock;

// The driver opens a returning device within 0.5 s; the tests allow 2 s on a busy machine.
constexpr int kReturnBoundMs = 2000;
// The timed retry every 5 s, with the same margin.
constexpr int kRetryBoundMs = 5000 + kReturnBoundMs;

const char kOpenedCom1[] = "Порт COM1 открыт.";
const char kReopenedCom1[] = "Порт COM1 снова открыт.";
const char kLostCom1[] = "Порт COM1 потерян";

// An event line with its own account number, so that every line can be told apart.
std::string EventLine(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "R A800%05d67\r\n", n % 100000);
  return text;
}

void Pause(int ms) { ::poll(nullptr, 0, ms); }

int ElapsedMs(Clock::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

template <typename Done>
bool WaitUntil(Done done, int timeout_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() > until) return false;
    Pause(20);
  }
  return true;
}

class DriverPortWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(driver.ok()); }

  void TearDown() override {
    driver->Stop();
    if (HasFailure()) {
      for (const std::string& line : driver->lines()) std::cout << "  driver: " << line << "\n";
    }
  }

  // No server link unless a server port is given: events go to spool files.
  void WriteIni(const std::string& device, int server_port = 0) {
    std::string ini = "[port]\r\nComPort=COM1\r\n[main]\r\nLog=1\r\nSendK8=" + std::string(server_port ? "1" : "0") +
                      "\r\nPathForSoob=spool/\r\n[ComMap]\r\nCOM1=" + device + "\r\n";
    if (server_port) ini += "[ServerHost]\r\nAddress=127.0.0.1\r\nPort=" + std::to_string(server_port) + "\r\n";
    driver.WriteIni(ini);
  }

  std::vector<std::string> LinesTakenIn() { return test::EventLinesInHexLog(driver.WorkPath("drvlarna.log")); }
  // Spool files of event records (the station-link records have their own size).
  size_t SpoolCount() {
    size_t events = 0;
    for (const auto& file : test::SpoolFiles(driver.WorkPath("spool"))) {
      std::error_code error;
      events += std::filesystem::file_size(file, error) == kEventSpoolFileSize ? 1 : 0;
    }
    return events;
  }
  static constexpr uintmax_t kEventSpoolFileSize = 4 + 20;  // type, record

  // Start-up has opened the port (and purged what waited before it, as every first open does).
  bool StartedWithPortOpen(test::DriverProcess& process) {
    // The output keeps the lines of earlier runs: only a new start counts.
    const int earlier = process->CountLines(test::kStartedWithPortOpen);
    return process.Start() && test::WaitForPortOpenStart(process.process(), earlier, 10000);
  }

  // Waits for the operator line and says how long it took from `since`.
  int MsUntilLine(const std::string& text, Clock::time_point since, int timeout_ms) {
    if (!driver->WaitForText(text, timeout_ms)) return -1;
    return ElapsedMs(since);
  }

  test::DriverProcess driver;
  std::string link = driver.WorkPath("ttyUSB-by-id");
};

TEST_F(DriverPortWatchTest, ADeviceThatComesAfterTheStartIsOpenedWhenItComes) {
  test::MsgServerProcess server;
  ASSERT_TRUE(server.Start({}));
  WriteIni(link, server.port());
  ASSERT_TRUE(driver.Start());
  // The reason is told at once, in the operator's words.
  ASSERT_TRUE(driver->WaitForText("Порт COM1 не открывается: устройство " + link + " не найдено", 10000));

  Pause(3000);
  test::PtyReceiver receiver(link);
  ASSERT_TRUE(receiver.Plug());
  const auto plugged = Clock::now();
  ASSERT_TRUE(receiver.Write(EventLine(1)));  // before the driver has the line: kept for it
  const int opened_ms = MsUntilLine(kOpenedCom1, plugged, kRetryBoundMs);
  ASSERT_GE(opened_ms, 0) << "never opened";
  EXPECT_LE(opened_ms, kReturnBoundMs);
  ASSERT_TRUE(receiver.Write(EventLine(2)));

  // The server hears that the port is open now, and gets both events.
  bool told_open = false;
  int events = 0;
  const auto until = Clock::now() + std::chrono::seconds(15);
  while ((!told_open || events < 2) && Clock::now() < until) {
    const auto line = server.ReadLine(1000);
    if (!line) continue;
    told_open = told_open || (line->starts_with("mtPortStateChanged") && line->find("port=COM1 open=1") != std::string::npos);
    if (line->starts_with("mtEvent ")) ++events;
  }
  EXPECT_TRUE(told_open);
  EXPECT_EQ(events, 2);
}

// A loose adapter: the device goes and comes back again and again while the receiver talks.
// Every line written while the device was there is taken in, those written before the driver
// had reopened it included.
TEST_F(DriverPortWatchTest, AFlappingDeviceLosesNoLineWrittenWhileItWasThere) {
  WriteIni(link);
  test::PtyReceiver receiver(link);
  ASSERT_TRUE(receiver.Plug());
  ASSERT_TRUE(StartedWithPortOpen(driver));

  constexpr int kReturns = 6;
  std::vector<std::string> written;
  int n = 0;
  for (int round = 0; round <= kReturns; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      ASSERT_TRUE(receiver.Plug());
      const auto plugged = Clock::now();
      // At 30 lines a second from the moment the device is there.
      for (int i = 0; i < 3; ++i) {
        written.push_back(EventLine(++n));
        ASSERT_TRUE(receiver.Write(written.back()));
        Pause(33);
      }
      const int reopened_ms = MsUntilLine(kReopenedCom1, plugged, kRetryBoundMs);
      ASSERT_GE(reopened_ms, 0) << "never reopened";
      EXPECT_LE(reopened_ms, kReturnBoundMs);
    }
    for (int i = 0; i < 30; ++i) {
      written.push_back(EventLine(++n));
      ASSERT_TRUE(receiver.Write(written.back()));
      Pause(33);
    }
    // A pulled adapter keeps nothing the host had not read; what the driver took, it keeps.
    ASSERT_TRUE(receiver.WaitTaken(5000));
    receiver.Pull();
    ASSERT_TRUE(driver->WaitForText(kLostCom1, 10000));
    Pause(300);
  }
  // Which lines are missing tells a lost line from a log that lags.
  EXPECT_TRUE(WaitUntil([&] { return LinesTakenIn().size() >= written.size(); }, 5000))
      << LinesTakenIn().size() << " of " << written.size() << " lines taken in";
  EXPECT_EQ(LinesTakenIn(), written);
  EXPECT_TRUE(WaitUntil([&] { return SpoolCount() == written.size(); }, 5000)) << SpoolCount();
}

// udev lays a link under a temporary name and renames it into place; the device node itself
// may come back under another name each time.
TEST_F(DriverPortWatchTest, ADeviceRenamedUdevStyleIsOpenedWhenItsLinkIsRenamedIntoPlace) {
  WriteIni(link);
  test::PtyReceiver receiver(link);
  ASSERT_TRUE(receiver.Plug(true));
  ASSERT_TRUE(StartedWithPortOpen(driver));
  std::vector<std::string> written;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      receiver.Pull();
      ASSERT_TRUE(driver->WaitForText(kLostCom1, 10000));
      ASSERT_TRUE(receiver.Plug(true));
      const int reopened_ms = MsUntilLine(kReopenedCom1, Clock::now(), kRetryBoundMs);
      ASSERT_GE(reopened_ms, 0) << "never reopened";
      EXPECT_LE(reopened_ms, kReturnBoundMs);
    }
    written.push_back(EventLine(round));
    ASSERT_TRUE(receiver.Write(written.back()));
    ASSERT_TRUE(receiver.WaitTaken(5000));
  }
  ASSERT_TRUE(WaitUntil([&] { return LinesTakenIn().size() >= written.size(); }, 5000));
  EXPECT_EQ(LinesTakenIn(), written);
}

// The link is re-pointed to a new device while the old one stays: the driver follows it, and
// what the old device still held (within the packetiser's 200 ms) is taken in first.
TEST_F(DriverPortWatchTest, ARePointedLinkIsFollowedAndTheOldDevicesLastLineKept) {
  WriteIni(link);
  test::PtyReceiver old_device(link);
  ASSERT_TRUE(old_device.Plug());
  ASSERT_TRUE(StartedWithPortOpen(driver));
  ASSERT_TRUE(old_device.Write(EventLine(1)));
  ASSERT_TRUE(WaitUntil([&] { return LinesTakenIn().size() == 1; }, 10000));

  test::PtyReceiver new_device(driver.WorkPath("other-link"));
  ASSERT_TRUE(new_device.Plug());
  ASSERT_TRUE(old_device.Write(EventLine(2)));
  ASSERT_TRUE(old_device.WaitTaken(5000));
  ASSERT_TRUE(old_device.PointLinkAt(new_device.device_path(), true));
  const int moved_ms = MsUntilLine("Порт COM1 указывает на другое устройство", Clock::now(), kRetryBoundMs);
  ASSERT_GE(moved_ms, 0) << "never followed";
  EXPECT_LE(moved_ms, kReturnBoundMs);

  ASSERT_TRUE(new_device.Write(EventLine(3)));
  ASSERT_TRUE(old_device.Write(EventLine(4)));  // nobody listens there any more
  ASSERT_TRUE(WaitUntil([&] { return LinesTakenIn().size() >= 3; }, 5000));
  Pause(500);
  EXPECT_EQ(LinesTakenIn(), (std::vector<std::string>{EventLine(1), EventLine(2), EventLine(3)}));
}

// A line written just before the adapter is pulled, while the packetiser still waits its
// 200 ms for more, is delivered all the same.
TEST_F(DriverPortWatchTest, ALineWrittenJustBeforeTheDeviceGoesIsDelivered) {
  WriteIni(link);
  test::PtyReceiver receiver(link);
  ASSERT_TRUE(receiver.Plug());
  ASSERT_TRUE(StartedWithPortOpen(driver));
  ASSERT_TRUE(receiver.Write(EventLine(1)));
  ASSERT_TRUE(WaitUntil([&] { return SpoolCount() == 1; }, 10000)) << "the port never opened";

  ASSERT_TRUE(receiver.Write(EventLine(2)));
  ASSERT_TRUE(receiver.WaitTaken(5000));
  receiver.Pull();
  ASSERT_TRUE(driver->WaitForText(kLostCom1, 10000));
  EXPECT_TRUE(WaitUntil([&] { return SpoolCount() == 2; }, 3000));
  EXPECT_EQ(LinesTakenIn(), (std::vector<std::string>{EventLine(1), EventLine(2)}));
}

// Two drivers reach one device by two names. The second is refused whoever runs it (root
// included) and says who holds the device; it takes over only when the first lets go.
TEST_F(DriverPortWatchTest, ASecondDriverOnTheSameDeviceByAnotherNameIsRefused) {
  test::PtyReceiver receiver(link);
  ASSERT_TRUE(receiver.Plug());
  const std::string second_name = driver.WorkPath("second-name");
  std::filesystem::create_symlink(receiver.device_path(), second_name);
  WriteIni(link);
  ASSERT_TRUE(StartedWithPortOpen(driver));
  ASSERT_TRUE(receiver.Write(EventLine(1)));
  ASSERT_TRUE(WaitUntil([&] { return LinesTakenIn().size() == 1; }, 10000)) << "the first driver never opened";

  test::DriverProcess second;
  ASSERT_TRUE(second.ok());
  second.WriteIni("[port]\r\nComPort=COM1\r\n[main]\r\nLog=1\r\nSendK8=0\r\nPathForSoob=spool/\r\n[ComMap]\r\nCOM1=" +
                  second_name + "\r\n");
  ASSERT_TRUE(second.Start());
  const auto refusal = second->WaitForText("Порт COM1 не открывается", 10000);
  ASSERT_TRUE(refusal);
  // Root passes the terminal's own exclusive mode and meets the lock on the device, which
  // names its holder; anyone else is stopped by the exclusive mode first.
  const std::string reason = ::geteuid() == 0
                                 ? "занято другой программой (процесс " + std::to_string(driver->pid()) + ")"
                                 : "устройство " + second_name + " занято";
  EXPECT_NE(refusal->find(reason), std::string::npos) << *refusal;

  std::vector<std::string> written;
  for (int i = 2; i <= 21; ++i) {
    written.push_back(EventLine(i));
    ASSERT_TRUE(receiver.Write(written.back()));
    Pause(20);
  }
  ASSERT_TRUE(receiver.WaitTaken(5000));
  written.insert(written.begin(), EventLine(1));
  ASSERT_TRUE(WaitUntil([&] { return LinesTakenIn().size() >= written.size(); }, 5000));
  EXPECT_EQ(LinesTakenIn(), written);
  EXPECT_TRUE(test::EventLinesInHexLog(second.WorkPath("drvlarna.log")).empty());

  // The first lets go; the second's retry takes the device.
  driver->Stop();
  ASSERT_TRUE(second->WaitForText(kOpenedCom1, kRetryBoundMs));
  ASSERT_TRUE(receiver.Write(EventLine(30)));
  EXPECT_TRUE(WaitUntil([&] { return test::EventLinesInHexLog(second.WorkPath("drvlarna.log")).size() == 1; }, 5000));
  second->Stop();
}

}  // namespace
}  // namespace drv
