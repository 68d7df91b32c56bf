#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "app/driver.h"
#include "serverlink/link_observer.h"
#include "support/fake_clock.h"
#include "support/fake_serial_device.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace drv::test {

class NullLinkObserver final : public LinkObserver {
 public:
  void LogLine(const std::string&) override {}
  void TickServerIndicator(bool) override {}
};

// A driver without a server on a fake port and clock, in a folder of its own, as a test
// fixture's part.
struct DriverOnFakes {
  // The driver of the INI text `ini`, not yet started.
  Driver& MakeDriver(const std::string& ini) {
    std::ofstream(dir.Path("drvlarna.ini"), std::ios::binary) << ini;
    driver = std::make_unique<Driver>(DriverDeps{
        .clock = clock,
        .serial_device = device,
        .poll_timer = timer,
        .reporter = reporter,
        .link_observer = observer,
        .make_connection = [] { return std::unique_ptr<TcpConnection>(); },
        .sleep_ms = {},
        .work_dir = dir.Path(),
    });
    return *driver;
  }

  TempDir dir;
  FakeClock clock;
  FakeSerialDevice device;
  FakePollTimer timer;
  RecordingReporter reporter;
  NullLinkObserver observer;
  std::unique_ptr<Driver> driver;
};

}  // namespace drv::test
