// Two built drivers whose spool prefix names one folder: each with its own receiver (the
// simulator on a pty) and its own work folder, one message server behind both.
#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "integration/driver_process.h"
#include "integration/msgserver_process.h"
#include "wire/event_record.h"

namespace drv::test {
namespace {

constexpr int kLinesEach = 600;
constexpr int kRate = 50;  // lines per second and driver

// One driver with its receiver.
struct Station {
  DriverProcess driver;
  ChildProcess sim;
  DriverConfig config;

  bool StartSim(int first_account) {
    const std::vector<std::string> argv{BuiltProgram("tools/receiver-sim/receiver-sim"),
                                        "--wait-usr1",
                                        "--hold",
                                        "--rate",
                                        std::to_string(kRate),
                                        "--count",
                                        std::to_string(kLinesEach),
                                        "--first-account",
                                        std::to_string(first_account)};
    if (!sim.Start(argv, {.work_dir = "", .stderr_path = driver.WorkPath("sim-stderr.txt"), .file_size_limit = 0})) {
      return false;
    }
    const auto line = sim.WaitForText("device ", 5000);
    config.device = line ? line->substr(7) : std::string();
    return !config.device.empty();
  }

  // Starts the driver and waits until its port is open, so that no line is purged.
  bool StartDriver() {
    driver.WriteIni(MakeIni(config));
    const int earlier = driver->CountLines(kStartedWithPortOpen);
    if (!driver.Start()) return false;
    return WaitForPortOpenStart(driver.process(), earlier, 15000);
  }

  void Go() {
    ::kill(sim.pid(), SIGUSR1);
    sim.WaitForText("go", 5000);
  }

  std::vector<std::string> AcceptedLines() const { return EventLinesInHexLog(driver.WorkPath("drvlarna.log")); }
};

class SharedSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.Path().empty());
    std::filesystem::create_directories(SpoolDir());
  }

  void TearDown() override {
    for (Station* station : {&a_, &b_}) {
      if (station->driver->running()) {
        EXPECT_EQ(station->driver->Stop(), 0) << station->driver->ending();
      }
      const std::string errors = station->driver.Stderr();
      EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
      EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
    }
  }

  std::string SpoolDir() const { return folder_.Path("spool"); }

  std::size_t EventSpoolFiles() const {
    std::size_t n = 0;
    std::error_code error;
    for (const auto& f : SpoolFiles(SpoolDir())) n += std::filesystem::file_size(f, error) == 24 ? 1 : 0;
    return n;
  }

  // Event records the server answered, by object number (FirstNumber × 10000 + account).
  void Take(const std::string& line) {
    if (line == "unanswered") {
      if (!received_.empty()) received_.pop_back();
      return;
    }
    if (auto m = ParseServerLine(line)) received_.push_back(std::move(*m));
  }
  std::map<int32_t, int> DeliveredObjects() const {
    std::map<int32_t, int> objects;
    for (const auto& m : received_) {
      if ((m.type == "mtEvent" || m.type == "mtStoredEvent") && m.payload.size() == TEventRecord::kSize) {
        ++objects[static_cast<int32_t>(GetLe32(m.payload.data()))];
      }
    }
    return objects;
  }
  bool Pump(MsgServerProcess& server, const std::function<bool()>& done, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      if (const auto line = server.ReadLine(100)) Take(*line);
    }
    return true;
  }

  static bool WaitUntil(const std::function<bool()>& condition, int timeout_ms) {
    for (int waited = 0; !condition(); waited += 50) {
      if (waited >= timeout_ms) return false;
      ::poll(nullptr, 0, 50);
    }
    return true;
  }

  TempDir folder_;
  Station a_;
  Station b_;
  std::vector<ServerMessage> received_;
};

// Both drivers spool at full pace into one folder while the server is away: no file of one
// is overwritten or deleted by the other, and once the server is back every line arrives
// (some perhaps twice, both drivers replaying the same folder).
TEST_F(SharedSpoolTest, TwoDriversOnOneFolderLoseNothing) {
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  a_.config.first_number = 31;
  b_.config.first_number = 32;
  for (Station* station : {&a_, &b_}) {
    station->config.server_port = port;
    station->config.spool_prefix = SpoolDir() + "/";
  }
  ASSERT_TRUE(a_.StartSim(1));
  ASSERT_TRUE(b_.StartSim(1));
  ASSERT_TRUE(a_.StartDriver()) << a_.driver.Stderr();
  ASSERT_TRUE(b_.StartDriver()) << b_.driver.Stderr();
  a_.Go();
  b_.Go();

  // Every line becomes a file of its own: a file written over, or a temporary file of one
  // driver taken by the other, would leave fewer.
  const std::size_t total = 2 * kLinesEach;
  const bool all_spooled = WaitUntil([&] { return EventSpoolFiles() >= total; }, 60000);
  ASSERT_TRUE(all_spooled) << EventSpoolFiles() << " of " << total << " event files";
  ::poll(nullptr, 0, 500);
  EXPECT_EQ(EventSpoolFiles(), total);
  for (Station* station : {&a_, &b_}) {
    station->driver->Drain(100);
    EXPECT_EQ(station->driver->CountLines("Не удалось записать файл спула"), 0);
  }

  MsgServerProcess server;
  ASSERT_TRUE(server.Start({"--port", std::to_string(port)}));
  std::set<int32_t> expected;
  for (const Station* station : {&a_, &b_}) {
    const std::vector<std::string> accepted = station->AcceptedLines();
    EXPECT_EQ(accepted.size(), static_cast<std::size_t>(kLinesEach));
    for (const std::string& line : accepted) expected.insert(station->config.first_number * 10000 + std::stoi(line.substr(6, 5)));
  }
  ASSERT_EQ(expected.size(), total);
  const auto all_delivered = [&] {
    const std::map<int32_t, int> delivered = DeliveredObjects();
    for (const int32_t object : expected) {
      if (delivered.count(object) == 0) return false;
    }
    return SpoolFiles(SpoolDir()).empty();
  };
  const bool drained = Pump(server, all_delivered, 180000);
  const std::map<int32_t, int> delivered = DeliveredObjects();
  std::size_t missing = 0;
  int duplicates = 0;
  for (const int32_t object : expected) missing += delivered.count(object) == 0 ? 1 : 0;
  for (const auto& [object, times] : delivered) duplicates += times - 1;
  EXPECT_TRUE(drained) << missing << " lines not delivered, " << SpoolFiles(SpoolDir()).size() << " files left";
  EXPECT_EQ(missing, 0u);
  for (const auto& [object, times] : delivered) EXPECT_EQ(expected.count(object), 1u) << "unknown object " << object;
  std::printf("two drivers on one spool folder: %zu lines, %d delivered twice or more\n", total, duplicates);
}

}  // namespace
}  // namespace drv::test
