/*
 * Exercises PortRecovery, which takes over a TSerialPortDriver once its polls report the device
 * gone or an open fails. The driver's OnDeviceLost feeds DeviceLost, and the recovery closes the
 * port and logs one operator line. It then reopens by name on Tick every 5 s of the monotonic
 * clock, and sooner after a DeviceMayHaveChanged notice, until the port opens, another port is
 * opened or Cancel is called. The fixtures share one FakeClock, so every poll, tick and retry time
 * comes from explicit Advance calls, and a loss is produced by failing the fake device's status
 * and open and then polling kFailedPollsForLoss times. Later suites drive the same path through
 * Driver and PortControls, where Timer2Tick carries the ticks and the operator's Start and Stop
 * begin and end the retries.
 */
#include "receiver/port_recovery.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/port_controls.h"
#include "support/driver_on_fakes.h"
#include "support/fake_clock.h"
#include "support/fake_serial_device.h"
#include "support/fakes.h"

namespace drv {
namespace {

using test::FakeClock;
using test::FakePollTimer;
using test::FakeSerialDevice;

// The port name in the form the driver opens; the operator texts drop the device-path prefix and
// call it COM1, as NamesThePortAsTheOperatorKnowsIt checks.
const std::string kCom1 = "\\\\.\\COM1";
// Expected operator lines: the loss, the reopen after a loss, the open after failed opens, and the
// NotFound reason, which equals OpenFailedText for a NotFound failure with no device path (the
// shared prefix, that reason and the 5 s retry tail).
const std::string kLostCom1 = "Порт COM1 потерян, повторное открытие каждые 5 с.";
const std::string kBackCom1 = "Порт COM1 снова открыт.";
const std::string kOpenedCom1 = "Порт COM1 открыт.";
const std::string kNotFoundCom1 = "Порт COM1 не открывается: устройство не найдено, повторное открытие каждые 5 с.";

class PortRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port.SetPacketSize(256);
    port.SetPacketTimeout(200);
    port.SetPacketMode(pmPass);
    port.SetPortName(kCom1);
    // Routes the driver's loss signal into the recovery; without it the polls would still count a
    // loss but nothing would close or retry the port.
    port.OnDeviceLost = [this] { recovery.DeviceLost(); };
    // Every test starts from an open port in pass-through mode with 256-byte packets and a 200 ms
    // packet timeout, so PullDevice has something to lose.
    ASSERT_TRUE(port.OpenPort());
  }

  // The device stops answering; the poll notices after a few ticks.
  void PullDevice() {
    // Status failures are what the polls count toward a loss; open failure keeps every retry
    // failing until a test clears it.
    device.fail_status = true;
    device.fail_open = true;
    // Exactly the run length the driver needs; one poll fewer reports nothing, as the row with two
    // status failures in SerialDeviceLossTest shows.
    for (int i = 0; i < TSerialPortDriver::kFailedPollsForLoss; ++i) Poll();
  }

  void Poll() {
    // Advancing before each poll lets the packet timeout see time pass; at 5 ms a step, a few
    // polls stay far below the 200 ms timeout.
    clock.Advance(5);
    port.PollPort();
  }

  // Moves time in Timer2-sized steps, ticking the recovery at each.
  void RunTicks(uint64_t ms) {
    // Whole 200 ms steps, rounded up, so RunTicks(4800) is 24 ticks and RunTicks(5000) is 25, the
    // last landing exactly 5 s on.
    for (uint64_t done = 0; done < ms; done += 200) {
      clock.Advance(200);
      recovery.Tick();
    }
  }

  FakeSerialDevice device;
  FakePollTimer timer;
  FakeClock clock;
  test::RecordingReporter reporter;
  test::FakeDeviceWatch watch;
  // Members are built in declaration order, so port and recovery must stay below the fakes they
  // are constructed from.
  TSerialPortDriver port{device, timer, clock};
  PortRecovery recovery{port, clock, reporter, &watch};
};

TEST_F(PortRecoveryTest, LossClosesThePortAndSaysSoOnce) {
  PullDevice();
  // After the loss the port is closed, the device handle released and the poll timer stopped, so
  // nothing keeps polling a device that is gone.
  EXPECT_FALSE(port.PortOpen());
  EXPECT_FALSE(device.open);
  EXPECT_FALSE(timer.active);
  EXPECT_TRUE(recovery.Recovering());
  EXPECT_EQ(recovery.LostPortName(), kCom1);
  // Later notices of the same loss (the device's own, more failed polls) add nothing.
  recovery.DeviceLost();
  Poll();
  // Only the loss line: the second DeviceLost and the poll on a closed port are absorbed, and
  // nothing reaches the exception channel.
  EXPECT_EQ(reporter.log_lines, std::vector<std::string>{kLostCom1});
  EXPECT_TRUE(reporter.exceptions.empty());
}

TEST_F(PortRecoveryTest, BytesTheGoneDeviceStillGivesLeaveBeforeTheClose) {
  std::vector<std::vector<uint8_t>> packets;
  port.OnReceivePacket = [&](const uint8_t* data, uint32_t size) { packets.emplace_back(data, data + size); };
  // 30 bytes is under the 256-byte packet size, so they wait on the 200 ms packet timeout instead
  // of forming a packet.
  device.Receive(30);
  Poll();  // a partial packet being timed
  PullDevice();  // its status can no longer be read, its bytes still can
  EXPECT_FALSE(port.PortOpen());
  // The waiting bytes come out as one 30-byte packet before the port closes, well short of their
  // timeout.
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].size(), 30u);
}

TEST_F(PortRecoveryTest, RetriesEveryFiveSecondsUntilThePortReturns) {
  const size_t opens_before = device.opened_names.size();
  const size_t applied_before = device.applied.size();
  PullDevice();
  // Counting from the loss, 24 ticks (4800 ms) stay short of the first retry, the 25th at 5000 ms
  // makes it, and the second follows at 10000 ms.
  RunTicks(4800);
  EXPECT_EQ(device.opened_names.size(), opens_before) << "no retry before 5 s";
  RunTicks(200);
  EXPECT_EQ(device.opened_names.size(), opens_before + 1);
  RunTicks(4800);
  EXPECT_EQ(device.opened_names.size(), opens_before + 1);
  RunTicks(200);
  EXPECT_EQ(device.opened_names.size(), opens_before + 2);
  EXPECT_FALSE(port.PortOpen());

  device.fail_status = false;
  device.fail_open = false;
  // The third retry, at 15000 ms, finds the device back.
  RunTicks(5000);
  EXPECT_TRUE(port.PortOpen());
  EXPECT_TRUE(timer.active);
  EXPECT_FALSE(recovery.Recovering());
  EXPECT_EQ(device.opened_names.back(), kCom1);
  // The two failed retries applied no settings, only the successful open did. Their single
  // NotFound line counts one repeat beyond the first, which the reopen line carries as
  // RepeatSuffix(1).
  EXPECT_EQ(device.applied.size(), applied_before + 1) << "line settings applied again";
  // Each failed retry adds to the count of the one line that says why.
  EXPECT_EQ(reporter.log_lines,
            (std::vector<std::string>{kLostCom1, kNotFoundCom1, kBackCom1 + OperatorNotices::RepeatSuffix(1)}));

  // Once back, the retries are over and bytes flow again.
  const size_t opens_after = device.opened_names.size();
  // 20000 ms covers four former retry slots; no open means retrying stopped when the port came
  // back.
  RunTicks(20000);
  EXPECT_EQ(device.opened_names.size(), opens_after);
  std::vector<uint32_t> sizes;
  port.OnReceivePacket = [&](const uint8_t*, uint32_t size) { sizes.push_back(size); };
  // Exactly the packet size, so the next poll delivers a whole 256-byte packet without waiting for
  // the timeout.
  device.Receive(256);
  Poll();
  EXPECT_EQ(sizes, std::vector<uint32_t>{256});
}

TEST_F(PortRecoveryTest, RetriesFollowTheMonotonicClockNotTheWallClock) {
  PullDevice();
  device.fail_open = false;
  device.fail_status = false;
  // If the retry wait followed wall time, this jump of a day would make the 5 s look long past and
  // the next tick would reopen at once.
  clock.SetWallTime(clock.Now() + 1.0);  // the operator sets the clock a day ahead
  recovery.Tick();
  EXPECT_FALSE(port.PortOpen());
  // Only 5000 ms on the monotonic clock, plus the 15 ms the loss polls took, brings the retry due.
  clock.Advance(5000);
  recovery.Tick();
  EXPECT_TRUE(port.PortOpen());
}

TEST_F(PortRecoveryTest, ModemLinesComeBackAsTheOwnerLeftThem) {
  // The owner's own line states from before the loss; the reopen must restore these rather than
  // the start-up values.
  port.SetDTRLine(false);
  port.SetRTSLine(true);
  PullDevice();
  device.fail_status = false;
  device.fail_open = false;
  // Clearing the call logs leaves only the reopen's calls: one per line, each with the owner's
  // value.
  device.dtr_calls.clear();
  device.rts_calls.clear();
  RunTicks(5000);
  ASSERT_TRUE(port.PortOpen());
  EXPECT_EQ(device.dtr_calls, std::vector<bool>{false});
  EXPECT_EQ(device.rts_calls, std::vector<bool>{true});
}

TEST_F(PortRecoveryTest, CancelEndsTheRetriesAndTheWatch) {
  PullDevice();
  recovery.Cancel();
  device.fail_open = false;
  const size_t opens = device.opened_names.size();
  RunTicks(20000);
  EXPECT_EQ(device.opened_names.size(), opens);
  EXPECT_FALSE(port.PortOpen());
  // CancelledText follows the loss line once, and the empty watched name shows the device watch no
  // longer follows COM1.
  EXPECT_EQ(reporter.log_lines, (std::vector<std::string>{kLostCom1, PortRecovery::CancelledText(kCom1)}));
  EXPECT_EQ(watch.watched, "");
}

TEST_F(PortRecoveryTest, APortOpenedMeanwhileIsLeftAlone) {
  PullDevice();
  device.fail_open = false;
  // Another port opened by its owner during the retries; the next due tick finds an open port and
  // ends the recovery without reopening COM1 over it.
  port.SetPortName("\\\\.\\COM7");
  ASSERT_TRUE(port.OpenPort());
  const size_t opens = device.opened_names.size();
  RunTicks(5000);
  EXPECT_FALSE(recovery.Recovering());
  EXPECT_EQ(device.opened_names.size(), opens);
  EXPECT_EQ(port.PortName(), "\\\\.\\COM7");
}

TEST_F(PortRecoveryTest, NothingToRecoverOnAClosedPort) {
  // DeviceLost on a port that is already closed is ignored: no recovery starts and no line is
  // logged.
  port.ClosePort();
  recovery.DeviceLost();
  EXPECT_FALSE(recovery.Recovering());
  EXPECT_TRUE(reporter.log_lines.empty());
}

// When a lost device is opened again: a notice from the device watch opens it at once; a
// device not yet ready after a notice is tried at every tick for a second; the 5 s retry
// stays beneath. Times in ms from the loss; the Timer2 tick comes every 200 ms.
TEST_F(PortRecoveryTest, NoticesOpenAReturningDeviceAtOnceTheTimedRetryStaysTheFallback) {
  // ready_at is when open stops failing, notices are the times DeviceMayHaveChanged is called,
  // opened_at is the first 10 ms step with the port open.
  struct Row {
    const char* name;
    uint64_t ready_at;
    std::vector<uint64_t> notices;
    uint64_t opened_at;
  };
  // Traces: with no notice the 5 s retry opens at 5000. A failed notice at 1010 brings tries at
  // each tick through 2000, so readiness at 1110 opens at 1200, and the notice at 1030, 30 ms
  // after one at 1000, is not acted on. A failed try restarts the 5 s wait, so the last eager tick
  // at 2000 puts the next try at 7000, and a notice at 700 gives eager ticks through 1600 and a
  // try at 6600.
  const Row rows[] = {
      {"no notice: the timed retry", 1000, {}, 5000},
      {"a notice on the return opens at once", 1010, {1010}, 1010},
      {"a device not ready at the notice is taken at the next tick", 1110, {1010}, 1200},
      {"a burst of notices is spaced; the tick takes the rest", 1030, {1000, 1030}, 1200},
      {"after the eager second, back to every 5 s", 2300, {1010}, 7000},
      {"a notice while the device is away brings the retries forward", 6000, {700}, 6600},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from scratch: the earlier recovery is cancelled and the port is reopened and
    // registered with Opened, so the loss that follows is recovered like an owner's open.
    device.fail_open = false;
    device.fail_status = false;
    recovery.Cancel();
    port.ClosePort();
    ASSERT_TRUE(port.OpenPort());
    recovery.Opened({});
    PullDevice();
    uint64_t opened_at = 0;
    // Within a step, readiness is applied before the notice and the notice before the tick, so a
    // notice in the step the device returns sees it ready; the loop stops at the first open or at
    // 12 s.
    for (uint64_t t = 10; t <= 12000 && opened_at == 0; t += 10) {
      clock.Advance(10);
      if (t == row.ready_at) device.fail_open = false;
      if (std::find(row.notices.begin(), row.notices.end(), t) != row.notices.end()) recovery.DeviceMayHaveChanged();
      if (t % 200 == 0) recovery.Tick();
      if (port.PortOpen()) opened_at = t;
    }
    EXPECT_EQ(opened_at, row.opened_at);
  }
}

// A name re-pointed to another device is followed: what the port holds is taken, the port is
// closed and opened by the same name on the new device.
TEST_F(PortRecoveryTest, ANameThatNowLeadsElsewhereIsFollowed) {
  struct Row {
    const char* name;
    bool elsewhere;
    bool new_device_opens;
    bool open_after;
    std::vector<std::string> log;
    int state_changes;
  };
  const Row rows[] = {
      {"the name still leads here", false, true, true, {}, 0},
      {"re-pointed to a device that opens", true, true, true, {PortRecovery::FollowedText(kCom1)}, 0},
      {"re-pointed to a device that does not", true, false, false, {kNotFoundCom1}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own fakes, driver and recovery, so close_calls and the log start at zero;
    // only the clock and watch are shared.
    test::RecordingReporter log;
    FakeSerialDevice line;
    FakePollTimer poll;
    TSerialPortDriver serial{line, poll, clock};
    serial.SetPacketSize(256);
    serial.SetPacketTimeout(200);
    serial.SetPacketMode(pmPass);
    serial.SetPortName(kCom1);
    PortRecovery keeper{serial, clock, log, &watch};
    int state_changes = 0;
    keeper.OnOpenStateChanged = [&] { ++state_changes; };
    std::vector<uint32_t> delivered;
    serial.OnReceivePacket = [&](const uint8_t*, uint32_t size) { delivered.push_back(size); };
    ASSERT_TRUE(serial.OpenPort());
    keeper.Opened({});
    line.Receive(30);
    clock.Advance(5);
    serial.PollPort();  // a partial packet being timed
    // elsewhere makes the name lead to another device; fail_open decides whether that device
    // opens.
    line.elsewhere = row.elsewhere;
    line.fail_open = !row.new_device_opens;
    // If the name still leads here, nothing happens. If re-pointed, the 30 waiting bytes are
    // delivered and the port is closed once and reopened: on success FollowedText is logged and no
    // open-state change is reported since the port ends open, while on failure the NotFound reason
    // is logged, recovery starts and one change is reported.
    keeper.DeviceMayHaveChanged();
    EXPECT_EQ(serial.PortOpen(), row.open_after);
    EXPECT_EQ(keeper.Recovering(), !row.open_after);
    EXPECT_EQ(line.close_calls, row.elsewhere ? 1 : 0);
    EXPECT_EQ(delivered, row.elsewhere ? std::vector<uint32_t>{30} : std::vector<uint32_t>{});
    EXPECT_EQ(log.log_lines, row.log);
    EXPECT_EQ(state_changes, row.state_changes);
  }
}

// A retry opens with the same line settings as any open, keeps what the device already
// holds (the receiver's lines from before the open), and repeats the owner's steps.
TEST_F(PortRecoveryTest, ARetryRepeatsTheOwnersStepsAndKeepsWhatTheDeviceHolds) {
  struct Row {
    const char* name;
    bool first_open_fails;
  };
  // Two ways into recovery: an open that fails from the start, handed over by OpenFailed, or an
  // open that succeeds, runs the steps, is registered with Opened and then loses its device.
  for (const Row& row : {Row{"after a failed open", true}, Row{"after a loss", false}}) {
    SCOPED_TRACE(row.name);
    recovery.Cancel();
    port.ClosePort();
    device.fail_status = false;
    device.fail_open = row.first_open_fails;
    int steps_run = 0;
    // The recovery keeps these steps and runs them again after its own reopen, so steps_run counts
    // the owner's run plus the retry's.
    const PortRecovery::OpenSteps steps = [&](TSerialPortDriver& opened) {
      ++steps_run;
      opened.SetDTRLine(false);
    };
    if (port.OpenPort()) {
      steps(port);
      recovery.Opened(steps);
      PullDevice();
    } else {
      ASSERT_TRUE(recovery.OpenFailed(steps));
    }
    EXPECT_EQ(watch.watched, kCom1);
    device.fail_open = false;
    // 15 bytes wait in the device before the retry opens; the retry must not drop them.
    device.Receive(15);
    const size_t applied = device.applied.size();
    std::vector<uint32_t> delivered;
    port.OnReceivePacket = [&](const uint8_t*, uint32_t size) { delivered.push_back(size); };
    RunTicks(5000);
    ASSERT_TRUE(port.PortOpen());
    // The retry applies the line settings once, and its last purge is (false, true), which leaves
    // the 15 held bytes in place, as the deliveries below show.
    EXPECT_EQ(device.applied.size(), applied + 1);
    EXPECT_EQ(device.purges.back(), std::make_pair(false, true));
    // 1 when the first open failed, since only the retry ran the steps; 2 after a loss, counting
    // the owner's run and the retry's.
    EXPECT_EQ(steps_run, row.first_open_fails ? 1 : 2);
    EXPECT_EQ(device.dtr_calls.back(), false);
    // 50 polls of 5 ms make 250 ms, past the 200 ms packet timeout, so the 15 bytes come out as
    // one short packet.
    for (int i = 0; i < 50; ++i) Poll();
    EXPECT_EQ(delivered, std::vector<uint32_t>{15});
  }
}

TEST_F(PortRecoveryTest, ANameThatIsNoPortIsNeverRetried) {
  // Names never retried: COM255, the bare device-path prefix, an empty name and a non-numbered
  // name. For COM255 and the bare prefix the device reports NotFound, a retryable reason
  // elsewhere, so the name alone decides.
  for (const std::string name : {"\\\\.\\COM255", "\\\\.\\", "", "\\\\.\\Порт3"}) {
    SCOPED_TRACE(name);
    port.ClosePort();
    port.SetPortName(name);
    device.fail_open = true;
    // Only the last is a name of the kind a port could have; the device knows none by it.
    device.open_failure.error = name.ends_with("3") ? SerialOpenError::NoSuchPort : SerialOpenError::NotFound;
    EXPECT_FALSE(port.OpenPort());
    // A false result tells the caller no retries were started; ten seconds of ticks then open
    // nothing, and nothing is logged.
    EXPECT_FALSE(recovery.OpenFailed({}));
    EXPECT_FALSE(recovery.Recovering());
    RunTicks(10000);
    EXPECT_FALSE(port.PortOpen());
  }
  EXPECT_TRUE(reporter.log_lines.empty());
}

// Why an open fails is told once per change of reason; repeats are counted, and the line
// that tells of the open carries their count.
TEST_F(PortRecoveryTest, TheReasonIsToldOncePerChange) {
  const SerialOpenFailure not_found{SerialOpenError::NotFound, "/dev/ttyUSB0", {}};
  const SerialOpenFailure busy{SerialOpenError::Busy, "/dev/ttyUSB0", {}};
  const SerialOpenFailure taken{SerialOpenError::TakenByOther, "/dev/ttyUSB0", 4242};
  port.ClosePort();
  device.fail_open = true;
  // The first failure goes through OpenPort and OpenFailed, the rest are met by the 5 s retries.
  // NotFound twice, Busy three times and TakenByOther once give three reason lines, and since the
  // last reason came only once the open line has no repeat suffix.
  for (const SerialOpenFailure& failure : {not_found, not_found, busy, busy, busy, taken}) {
    device.open_failure = failure;
    if (!recovery.Recovering()) {
      ASSERT_FALSE(port.OpenPort());
      ASSERT_TRUE(recovery.OpenFailed({}));
    } else {
      RunTicks(5000);
    }
  }
  device.fail_open = false;
  RunTicks(5000);
  ASSERT_TRUE(port.PortOpen());
  EXPECT_EQ(reporter.log_lines,
            (std::vector<std::string>{PortRecovery::OpenFailedText(kCom1, not_found),
                                      PortRecovery::OpenFailedText(kCom1, busy),
                                      PortRecovery::OpenFailedText(kCom1, taken), kOpenedCom1}));
}

TEST(PortRecoveryTextTest, EveryReasonInTheOperatorsWords) {
  struct Row {
    SerialOpenFailure failure;
    std::string text;
  };
  const std::string prefix = "Порт COM1 не открывается: ";
  const std::string retry = ", повторное открытие каждые 5 с.";
  const Row rows[] = {
      {{SerialOpenError::NoSuchPort, {}, {}}, "такого порта нет"},
      {{SerialOpenError::NotFound, {}, {}}, "устройство не найдено"},
      {{SerialOpenError::NotFound, "/dev/ttyUSB0", {}}, "устройство /dev/ttyUSB0 не найдено"},
      {{SerialOpenError::Busy, "/dev/ttyUSB0", {}}, "устройство /dev/ttyUSB0 занято"},
      {{SerialOpenError::TakenByOther, "/dev/ttyUSB0", 4242},
       "устройство /dev/ttyUSB0 занято другой программой (процесс 4242)"},
      {{SerialOpenError::TakenByOther, {}, {}}, "устройство занято другой программой"},
      {{SerialOpenError::NoPermission, "/dev/ttyS0", {}}, "нет прав на устройство /dev/ttyS0"},
      {{SerialOpenError::BadSettings, {}, {}}, "устройство не принимает настройки линии"},
      {{SerialOpenError::Unknown, {}, {}}, "устройство не открывается по неизвестной причине"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Each reason sits between the shared prefix naming the port and the retry tail; a device path
    // or process id appears only when the failure carries one.
    EXPECT_EQ(PortRecovery::OpenFailedText(kCom1, row.failure), prefix + row.text + retry);
  }
  // The opened, followed and cancelled texts carry no retry tail.
  EXPECT_EQ(PortRecovery::OpenedText(kCom1), kOpenedCom1);
  EXPECT_EQ(PortRecovery::FollowedText(kCom1), "Порт COM1 указывает на другое устройство: порт открыт на нём заново.");
  EXPECT_EQ(PortRecovery::CancelledText(kCom1), "Порт COM1: повторное открытие прекращено.");
}

TEST(PortRecoveryTextTest, NamesThePortAsTheOperatorKnowsIt) {
  struct Row {
    std::string port_name, lost, back;
  };
  const Row rows[] = {
      {"\\\\.\\COM1", kLostCom1, kBackCom1},
      {"\\\\.\\COM12", "Порт COM12 потерян, повторное открытие каждые 5 с.", "Порт COM12 снова открыт."},
      {"/dev/ttyUSB0", "Порт /dev/ttyUSB0 потерян, повторное открытие каждые 5 с.", "Порт /dev/ttyUSB0 снова открыт."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.port_name);
    // COM names lose the device-path prefix; /dev paths are kept whole.
    EXPECT_EQ(PortRecovery::LostText(row.port_name), row.lost);
    EXPECT_EQ(PortRecovery::ReopenedText(row.port_name), row.back);
  }
}

// When the port component takes a device for gone: a run of failed polls, raised once.
TEST(SerialDeviceLossTest, ARunOfFailedPollsIsOneLoss) {
  enum Failure { kNone, kStatus, kRead };
  struct Row {
    const char* name;
    std::vector<Failure> polls;
    int losses;
  };
  const Row rows[] = {
      {"status fails three times", {kStatus, kStatus, kStatus}, 1},
      {"status fails twice", {kStatus, kStatus}, 0},
      {"a good poll breaks the run", {kStatus, kStatus, kNone, kStatus, kStatus}, 0},
      {"reads fail three times", {kRead, kRead, kRead}, 1},
      {"status and reads mixed", {kStatus, kRead, kStatus}, 1},
      {"a long run is still one loss", {kStatus, kStatus, kStatus, kStatus, kStatus, kStatus}, 1},
      {"two runs are two losses", {kStatus, kStatus, kStatus, kNone, kRead, kRead, kRead}, 2},
  };
  // Fresh fakes per row so no failure run carries over. For the two-runs row, three status
  // failures raise one loss, the good poll ends that run, and three read failures raise a second;
  // a run reports once however long it lasts.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSerialDevice device;
    FakePollTimer timer;
    FakeClock clock;
    TSerialPortDriver port{device, timer, clock};
    port.SetPacketSize(16);
    port.SetPacketTimeout(200);
    port.SetPacketMode(pmPass);
    int losses = 0;
    port.OnDeviceLost = [&] { ++losses; };
    ASSERT_TRUE(port.OpenPort());
    for (const Failure failure : row.polls) {
      device.fail_status = failure == kStatus;
      device.fail_read = failure == kRead;
      // Whole packets waiting, so that every poll reads.
      device.input.clear();
      // 16 equals this port's packet size.
      device.Receive(16);
      clock.Advance(5);
      port.PollPort();
    }
    EXPECT_EQ(losses, row.losses);
    EXPECT_TRUE(port.PortOpen()) << "the component itself keeps the port";
  }
}

// The port as the driver object and the port controls see it.
class DriverPortFixture : public ::testing::Test {
 protected:
  // Records what PortControls shows (caption, port list text, messages), accepts the password
  // prompt and ignores the rest.
  class View final : public PortControlsView {
   public:
    std::string RunCaption() const override { return caption; }
    void SetRunCaption(const std::string& text) override { caption = text; }
    void SetPortControlsEnabled(bool) override {}
    void SetPortList(const std::vector<std::string>&) override {}
    std::string PortListText() const override { return text; }
    void SetPortListText(const std::string& value) override { text = value; }
    void SelectFirstPortEntry() override {}
    int AskPassword() override { return kPasswordOk; }
    void ShowMessage(const std::string& message) override { messages.push_back(message); }
    std::string caption;
    std::string text;
    std::vector<std::string> messages;
  };

  void StartDriver(const std::string& ini) {
    // The settings file goes into the work directory before the Driver given that directory is
    // built.
    std::ofstream(dir.Path("drvlarna.ini"), std::ios::binary) << ini;
    // make_connection yields no connection, so no station link is made. sleep_ms records a 300 ms
    // pause as true in dtr_calls, placing the pause in order among the DTR calls.
    driver = std::make_unique<Driver>(DriverDeps{
        .clock = clock,
        .serial_device = device,
        .poll_timer = timer,
        .reporter = reporter,
        .link_observer = observer,
        .make_connection = [] { return std::unique_ptr<TcpConnection>(); },
        .sleep_ms = [this](int ms) { device.dtr_calls.push_back(ms == 300); },  // the pause, in line
        .work_dir = dir.Path(),
        .device_watch = &watch,
    });
    controls = std::make_unique<PortControls>(*driver, view, reporter);
    // The controls show kRunCaptionStop when Start succeeded and kRunCaptionStart when it did not.
    controls->ShowStartState(driver->Start());
  }

  void PullDevice() {
    device.fail_status = true;
    device.fail_open = true;
    // No clock advance is needed between these polls; only the run of failures counts.
    for (int i = 0; i < TSerialPortDriver::kFailedPollsForLoss; ++i) driver->SerialPortDriver1().PollPort();
    // Status is restored after the loss so that only failing opens keep the device away.
    device.fail_status = false;
  }

  void RunTimer2(uint64_t ms) {
    for (uint64_t done = 0; done < ms; done += 200) {
      clock.Advance(200);
      // Timer2Tick is the driver tick that carries the recovery's Tick.
      driver->Timer2Tick();
    }
  }

  test::TempDir dir;
  FakeClock clock;
  FakeSerialDevice device;
  FakePollTimer timer;
  test::RecordingReporter reporter;
  test::FakeDeviceWatch watch;
  test::NullLinkObserver observer;
  View view;
  std::unique_ptr<Driver> driver;
  std::unique_ptr<PortControls> controls;
};

// The operator lines about the port; a driver run also tells of the station link.
std::vector<std::string> PortLines(const test::RecordingReporter& reporter) {
  std::vector<std::string> lines;
  for (const std::string& line : reporter.log_lines) {
    // Every port text starts with the same word, which keeps station-link lines out of the
    // comparisons.
    if (line.starts_with("Порт ")) lines.push_back(line);
  }
  return lines;
}

class DriverPortLossTest : public DriverPortFixture {
 protected:
  void SetUp() override {
    // COM1 from the settings file; the Stop caption shows the start opened the port.
    StartDriver("[port]\r\nComPort=COM1\r\n[main]\r\nSendK8=0\r\n");
    ASSERT_EQ(view.caption, kRunCaptionStop);
  }
};

TEST_F(DriverPortLossTest, Timer2BringsThePortBackWhileTheRunStateStays) {
  PullDevice();
  EXPECT_FALSE(driver->SerialPortDriver1().PortOpen());
  EXPECT_EQ(view.caption, kRunCaptionStop);
  device.fail_open = false;
  RunTimer2(5000);
  EXPECT_TRUE(driver->SerialPortDriver1().PortOpen());
  EXPECT_EQ(view.caption, kRunCaptionStop);
  EXPECT_EQ(PortLines(reporter), (std::vector<std::string>{kLostCom1, kBackCom1}));
  // The reopen repeats the start-up's modem-line steps: DTR and RTS dropped, the pause, DTR up.
  EXPECT_EQ(device.dtr_calls, (std::vector<bool>{false, true, true, false, true, true}));
  // RTS is dropped once per open, at start-up and at the reopen, and never raised.
  EXPECT_EQ(device.rts_calls, (std::vector<bool>{false, false}));
}

TEST_F(DriverPortLossTest, OperatorStopEndsTheRetries) {
  PullDevice();
  // With the Stop caption showing, this click is the operator's Stop.
  controls->AdvGlowButton2Click();
  EXPECT_EQ(view.caption, kRunCaptionStart);
  device.fail_open = false;
  const size_t opens = device.opened_names.size();
  RunTimer2(20000);
  EXPECT_EQ(device.opened_names.size(), opens);
  EXPECT_FALSE(driver->SerialPortDriver1().PortOpen());
}

TEST_F(DriverPortLossTest, OperatorStartOfAnotherPortReplacesTheRetries) {
  PullDevice();
  controls->AdvGlowButton2Click();  // stop
  device.fail_open = false;
  view.text = "COM4";
  // Starting with COM4 in the list opens COM4; the COM1 retries do not come back, and 20 s of
  // ticks open nothing.
  controls->AdvGlowButton2Click();  // start
  ASSERT_TRUE(driver->SerialPortDriver1().PortOpen());
  const size_t opens = device.opened_names.size();
  RunTimer2(20000);
  EXPECT_EQ(device.opened_names.size(), opens);
  EXPECT_EQ(driver->SerialPortDriver1().PortName(), "\\\\.\\COM4");
}

TEST_F(DriverPortLossTest, ClosingTheDriverEndsTheRetries) {
  PullDevice();
  // Closing the driver cancels the recovery along with it.
  driver->RequestStop();
  device.fail_open = false;
  RunTimer2(20000);
  EXPECT_FALSE(driver->SerialPortDriver1().PortOpen());
  EXPECT_FALSE(driver->port_recovery().Recovering());
}

// A port that cannot be opened at start-up, or at the operator's Start, is retried with the
// controls in the started state; only COM255 is not.
class DriverPortRetryTest : public DriverPortFixture {};

TEST_F(DriverPortRetryTest, AStartUpOpenThatFailsIsRetriedWithTheStartUpSteps) {
  struct Row {
    const char* com_port;
    bool retried;
    std::string caption;
  };
  // COM1 failing at start-up is retried with the started caption; COM255 is never retried, so the
  // controls stay stopped with no port lines and no watch.
  const Row rows[] = {{"COM1", true, kRunCaptionStop}, {"COM255", false, kRunCaptionStart}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.com_port);
    // A fresh device and log for each row; StartDriver builds a new Driver, and the row ends with
    // RequestStop.
    device = FakeSerialDevice{};
    reporter.log_lines.clear();
    device.fail_open = true;
    StartDriver(std::string("[port]\r\nComPort=") + row.com_port + "\r\n[main]\r\nSendK8=0\r\n");
    EXPECT_EQ(view.caption, row.caption);
    EXPECT_EQ(driver->port_recovery().Recovering(), row.retried);
    device.fail_open = false;
    RunTimer2(5000);
    EXPECT_EQ(driver->SerialPortDriver1().PortOpen(), row.retried);
    if (row.retried) {
      EXPECT_EQ(PortLines(reporter), (std::vector<std::string>{kNotFoundCom1, kOpenedCom1}));
      EXPECT_EQ(device.dtr_calls, (std::vector<bool>{false, true, true}));  // low, the pause, high
      EXPECT_EQ(device.rts_calls, std::vector<bool>{false});
    } else {
      EXPECT_TRUE(PortLines(reporter).empty());
      EXPECT_TRUE(watch.watched.empty());
    }
    driver->RequestStop();
  }
}

TEST_F(DriverPortRetryTest, AFailedStartShowsItsMessageOnceAndRetriesUntilTheOperatorStops) {
  device.fail_open = true;
  StartDriver("[port]\r\nComPort=COM255\r\n[main]\r\nSendK8=0\r\n");
  ASSERT_EQ(view.caption, kRunCaptionStart);
  view.text = "COM4";
  controls->AdvGlowButton2Click();
  EXPECT_EQ(view.caption, kRunCaptionStop);
  // The failed Start shows kPortBusyText once, yet the controls show started and the watch follows
  // COM4.
  EXPECT_EQ(view.messages, std::vector<std::string>{kPortBusyText});
  EXPECT_EQ(watch.watched, "\\\\.\\COM4");
  RunTimer2(20000);
  EXPECT_EQ(view.messages.size(), 1u) << "retries speak only in the log";
  // Five opens of COM4 in 20 s: the Start's own plus retries at 5, 10, 15 and 20 s.
  EXPECT_EQ(std::count(device.opened_names.begin(), device.opened_names.end(), "\\\\.\\COM4"), 5);

  // The operator's Stop ends the retries.
  controls->AdvGlowButton2Click();
  EXPECT_EQ(view.caption, kRunCaptionStart);
  EXPECT_TRUE(watch.watched.empty());
  const size_t opens = device.opened_names.size();
  device.fail_open = false;
  RunTimer2(20000);
  EXPECT_EQ(device.opened_names.size(), opens);
  EXPECT_FALSE(driver->SerialPortDriver1().PortOpen());

  // Started again, the port opens when its device comes, with the Start's steps: DTR up,
  // then to its setting.
  device.fail_open = true;
  // A new Start with the device still absent shows the message a second time and begins retries;
  // the notice then opens the port at once, without waiting for a tick and with no pause in the
  // steps.
  controls->AdvGlowButton2Click();
  device.fail_open = false;
  device.dtr_calls.clear();
  driver->PortDeviceMayHaveChanged();
  EXPECT_TRUE(driver->SerialPortDriver1().PortOpen());
  EXPECT_EQ(device.dtr_calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(view.messages.size(), 2u);
}

}  // namespace
}  // namespace drv
