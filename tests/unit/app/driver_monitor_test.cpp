/*
 * Checks the metrics file of a DriverMonitor set over a driver on a fake port and clock. The file
 * is written at Start and then on every tenth tick of kTickIntervalMs. A failure to write it is
 * reported once, and reported again only after a write has succeeded in between. Start writes an
 * ini that names the metrics file, starts the driver, and then creates and starts the monitor.
 */
#include "app/driver_monitor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "support/driver_on_fakes.h"

namespace drv {
namespace {

// The monitor over a driver on a fake port and clock, ticked as a host's timer ticks it.
class DriverMonitorTest : public testing::Test, public test::DriverOnFakes {
 protected:
  void Start(const std::string& metrics_file) {
    MakeDriver("[port]\r\nComPort=COM3\r\n[main]\r\nSendK8=0\r\nMetricsFile=" + metrics_file + "\r\n").Start();
    monitor = std::make_unique<DriverMonitor>(clock, *driver, reporter, DriverMonitor::FiguresOf(*driver), "/srv/north");
    monitor->Start();
  }
  void Run(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock.Advance(DriverMonitor::kTickIntervalMs);
      monitor->Tick();
    }
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir.Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void TearDown() override {
    // The monitor is built on *driver, so it is destroyed before the driver is asked to stop.
    monitor.reset();
    if (driver) driver->RequestStop();
  }

  std::unique_ptr<DriverMonitor> monitor;
};

TEST_F(DriverMonitorTest, MetricsFileWrittenAtStartThenEveryTenSeconds) {
  Start("drvlarna.prom");
  const std::string first = Read("drvlarna.prom");
  // The driver's folder names the installation.
  const std::string instance = dir.path().filename().string();
  EXPECT_NE(first.find("\ndrvlarna_port_open{instance=\""), std::string::npos) << first;
  EXPECT_NE(first.find(instance + "\"} "), std::string::npos) << first;
  // Removing the file means that its reappearance proves a new write: none after nine ticks, one
  // on the tenth.
  std::filesystem::remove(dir.Path("drvlarna.prom"));
  Run(9);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("drvlarna.prom")));
  Run(1);
  EXPECT_TRUE(std::filesystem::exists(dir.Path("drvlarna.prom")));
  EXPECT_TRUE(reporter.exceptions.empty());
}

TEST_F(DriverMonitorTest, UnwritableMetricsFileToldOnceUntilAWriteSucceeds) {
  Start("missing/drvlarna.prom");
  // The folder does not exist, so three write attempts in 30 ticks fail and give a single report;
  // its text starts with "metrics file: ".
  Run(30);
  ASSERT_EQ(reporter.exceptions.size(), 1u);
  EXPECT_EQ(reporter.exceptions[0].rfind("metrics file: ", 0), 0u) << reporter.exceptions[0];
  std::filesystem::create_directory(dir.Path("missing"));
  Run(10);
  EXPECT_FALSE(Read("missing/drvlarna.prom").empty());
  // Removing the folder after a successful write makes the next failure reportable again.
  std::filesystem::remove_all(dir.Path("missing"));
  Run(10);
  EXPECT_EQ(reporter.exceptions.size(), 2u) << "a new failure after a success is told again";
}

}  // namespace
}  // namespace drv
