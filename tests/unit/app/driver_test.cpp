/*
 * Runs the whole Driver on fakes for the clock, serial device, poll timer, reporter, link observer
 * and server connection. The tests cover start-up (opening the port, the DTR pulse, unreadable
 * settings) and how station lines and link changes end up in spool files. They also cover what
 * becomes of queued and held records at stop, recovery of an ended run's record journal, and
 * whether the start and the writers ever wait on a hung disk. Each test writes drvlarna.ini into a
 * temporary folder, builds the driver with MakeDriver and calls Start; TearDown asks for a stop
 * and waits for the link thread.
 */
#include "app/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include <fstream>
#include <mutex>
#include <thread>

#include "wire/frames.h"
#include "wire/message_types.h"
#include "support/fake_clock.h"
#include "support/fake_serial_device.h"
#include "support/scripted_connection.h"
#include "support/fakes.h"
#include "support/hanging_files.h"
#include "base/error_list.h"

namespace drv {
namespace {

using test::ReadBytes;

class CountingObserver final : public LinkObserver {
 public:
  // Lines are appended under the mutex, and the test reads them too.
  void LogLine(const std::string& line) override {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }
  void TickServerIndicator(bool) override {}
  std::mutex mutex;
  std::vector<std::string> lines;
};

class DriverTest : public ::testing::Test {
 protected:
  void WriteIni(const std::string& text) { std::ofstream(dir.Path("drvlarna.ini"), std::ios::binary) << text; }

  // A test's own FileSystem is used when files was set before the call; otherwise the machine's
  // files are used.
  Driver& MakeDriver() { return MakeDriver(files != nullptr ? *files : MachineFiles()); }
  Driver& MakeDriver(FileSystem& with_files) {
    driver = std::make_unique<Driver>(DriverDeps{
        .clock = clock,
        .serial_device = device,
        .poll_timer = timer,
        .reporter = reporter,
        .link_observer = observer,
        .make_connection = [this] { return std::make_unique<test::ScriptedConnection>(server); },
        .sleep_ms =
            [this](int ms) {
              sleeps.push_back(ms);
              // Records how many DTR calls had been made when the pause began, so a test can check
              // that DTR was dropped before the 300 ms sleep and raised after it.
              dtr_calls_at_sleep = device.dtr_calls.size();
            },
        .work_dir = dir.Path(),
        .version_text = "8.15.3.15",
        .files = with_files,
        .writers_on_own_threads = writers_on_own_threads,
    });
    return *driver;
  }

  // Feeds bytes to the port and lets the packet time-out release them.
  void Receive(const std::string& bytes) {
    device.input.insert(device.input.end(), bytes.begin(), bytes.end());
    // The first poll takes the bytes in. Advancing 201 ms passes the 200 ms packet time-out, so
    // the second poll releases them as a packet.
    driver->SerialPortDriver1().PollPort();
    clock.Advance(201);
    driver->SerialPortDriver1().PollPort();
  }

  // The spool files, once the spool's writer has had its round (the tick runs it).
  std::vector<std::string> SpoolFiles() {
    if (driver && driver->keeper()) driver->keeper()->WriteRound();
    std::vector<std::string> files;
    for (const std::string& name : dir.Names()) {
      // The size check leaves out an entry named just ".dd8".
      if (name.size() > 4 && name.ends_with(".dd8")) files.push_back(dir.Path(name));
    }
    return files;
  }

  void TearDown() override {
    if (!driver) return;
    driver->RequestStop();
    // The link thread gets up to 10 s to stop; a hang fails the test instead of blocking it.
    ASSERT_TRUE(driver->WaitLinkStopped(10000)) << "the link thread did not stop";
  }

  test::TempDir dir;
  test::FakeClock clock;
  test::FakeSerialDevice device;
  test::FakePollTimer timer;
  test::RecordingReporter reporter;
  CountingObserver observer;
  test::ScriptedServer server;
  std::vector<int> sleeps;
  std::size_t dtr_calls_at_sleep = 0;
  FileSystem* files = nullptr;  // null: the machine's
  bool writers_on_own_threads = false;
  std::unique_ptr<Driver> driver;
};

TEST_F(DriverTest, WithoutConfigurationNoPortIsOpenedAndTheLinkExists) {
  // With no ini at all the server link exists, so connection attempts are refused to keep it from
  // connecting.
  server.RefuseNextConnects(1000);
  Driver::StartState state = MakeDriver().Start();
  EXPECT_FALSE(state.port_tried);
  EXPECT_FALSE(state.port_open);
  EXPECT_TRUE(device.opened_names.empty());
  EXPECT_TRUE(driver->HasServerLink());
  // The close password is five characters, and the start time is set.
  EXPECT_EQ(driver->ClosePassword().size(), 5u);
  EXPECT_GT(driver->StartTime(), 0.0);
}

TEST_F(DriverTest, ConfiguredPortOpensWithItsLineSettingsAndTheDtrPulse) {
  WriteIni("[port]\r\nComPort=COM3\r\nBaudRate=19200\r\n[main]\r\nSendK8=0\r\n");
  Driver::StartState state = MakeDriver().Start();
  EXPECT_TRUE(state.port_tried);
  EXPECT_TRUE(state.port_open);
  ASSERT_EQ(device.opened_names, (std::vector<std::string>{"\\\\.\\COM3"}));
  ASSERT_FALSE(device.applied.empty());
  EXPECT_EQ(device.applied.back().baud_rate, 19200u);
  // DTR and RTS dropped, 300 ms, DTR raised; RTS stays dropped.
  EXPECT_EQ(device.dtr_calls, (std::vector<bool>{false, true}));
  EXPECT_EQ(device.rts_calls, (std::vector<bool>{false}));
  EXPECT_EQ(sleeps, (std::vector<int>{300}));
  // At the 300 ms pause only the first DTR call, the drop, had been made.
  EXPECT_EQ(dtr_calls_at_sleep, 1u);
  EXPECT_EQ(timer.starts, (std::vector<uint32_t>{5}));
  // SendK8=0 turns the server link off.
  EXPECT_FALSE(driver->HasServerLink());
}

TEST_F(DriverTest, FailedOpenLeavesThePortStoppedWithoutPulse) {
  WriteIni("[port]\r\nComPort=COM7\r\n[main]\r\nSendK8=0\r\n");
  device.fail_open = true;
  Driver::StartState state = MakeDriver().Start();
  EXPECT_TRUE(state.port_tried);
  EXPECT_FALSE(state.port_open);
  // The open failed, so there was no pause and no DTR pulse.
  EXPECT_TRUE(sleeps.empty());
}

// Only the exact marker means "no port": any other spelling is a port name and is tried.
struct MarkerCase {
  const char* name;
  const char* com_port;
  bool tried;
};

class NoPortMarker : public DriverTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(NoPortMarker, OnlyTheExactMarkerSkipsTheOpen) {
  const MarkerCase& c = GetParam();
  WriteIni(std::string("[port]\r\nComPort=") + c.com_port + "\r\n[main]\r\nSendK8=0\r\n");
  // Every open fails, so opened_names records exactly the names that were tried.
  device.fail_open = true;  // no device has such a name
  Driver::StartState state = MakeDriver().Start();
  EXPECT_EQ(state.port_tried, c.tried);
  EXPECT_FALSE(state.port_open);
  EXPECT_EQ(device.opened_names,
            c.tried ? std::vector<std::string>{std::string("\\\\.\\") + c.com_port} : std::vector<std::string>{});
}

// Only COM255 in this exact spelling skips the open; lower or mixed case is tried like any other
// name.
INSTANTIATE_TEST_SUITE_P(Names, NoPortMarker,
                         ::testing::Values(MarkerCase{"Marker", "COM255", false},
                                           MarkerCase{"LowerCase", "com255", true},
                                           MarkerCase{"MixedCase", "Com255", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverTest, InvalidAttentionIsReportedAndStartUpFinishes) {
  // Attention=later cannot be read, and no SendK8=0 is given, so the server link is kept.
  WriteIni("[port]\r\nComPort=COM3\r\n[main]\r\nAttention=later\r\nCaption=X\r\n");
  server.RefuseNextConnects(1000);
  Driver::StartState state = MakeDriver().Start();
  // The operator hears of it; the exception report stays for faults.
  EXPECT_TRUE(reporter.exceptions.empty());
  EXPECT_NE(std::find(reporter.log_lines.begin(), reporter.log_lines.end(),
                      "Настройка [main] Attention=later не читается, используется 00:10:00"),
            reporter.log_lines.end());
  EXPECT_TRUE(state.port_open);
  EXPECT_TRUE(driver->HasServerLink());
  EXPECT_EQ(driver->settings().Caption, "X");
  // The fallback 00:10:00 is stored as a fraction of a day, 10 of 1440 minutes. Caption is still
  // read although Attention failed.
  EXPECT_DOUBLE_EQ(driver->settings().Attention, 10.0 / 1440.0);
}

struct NoLinkCase {
  const char* name;
  const char* not_send_to_disk;
  std::size_t link_state_files;
};

class WithoutServerLink : public DriverTest, public ::testing::WithParamInterface<NoLinkCase> {};

TEST_P(WithoutServerLink, LinesAndLinkChangesEndInSpoolFiles) {
  const NoLinkCase& c = GetParam();
  // Log=0 keeps drvlarna.log from being written, which is checked at the end.
  WriteIni(std::string("[port]\r\nComPort=COM1\r\n[main]\r\nSendK8=0\r\nLog=0\r\nNotSendToDiskK8=") +
           c.not_send_to_disk + "\r\n");
  MakeDriver().Start();

  // The first tick finds no data since start, so the station link counts as lost; two lines then
  // make it count as back up.
  driver->Timer2Tick();  // no data since start-up: the link counts as lost
  EXPECT_FALSE(driver->StationLinkOk());
  Receive("R A8001234567\r\nR A8001234568\r\n");
  EXPECT_EQ(driver->StationTick(), 2);
  driver->Timer2Tick();
  EXPECT_TRUE(driver->StationLinkOk());

  std::vector<std::vector<uint8_t>> files;
  for (const std::string& path : SpoolFiles()) files.push_back(ReadBytes(path));
  // Sorting by size puts the 15-byte link-state files ahead of the 24-byte event files. With
  // NotSendToDiskK8=0 both the loss and the return are spooled; with 1, neither is.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  ASSERT_EQ(files.size(), c.link_state_files + 2);
  for (std::size_t i = 0; i < c.link_state_files; ++i) {
    ASSERT_EQ(files[i].size(), 15u);
    EXPECT_EQ(GetLe32(files[i].data()), mtLinkState);
  }
  // Events are spooled whatever NotSendToDiskK8 says.
  for (std::size_t i = c.link_state_files; i < files.size(); ++i) {
    ASSERT_EQ(files[i].size(), 24u);
    EXPECT_EQ(GetLe32(files[i].data()), mtStoredEvent);
    // Both event files carry 322345 at offset 4.
    EXPECT_EQ(static_cast<int32_t>(GetLe32(files[i].data() + 4)), 322345);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Path("drvlarna.log")));
}

INSTANTIATE_TEST_SUITE_P(Settings, WithoutServerLink,
                         ::testing::Values(NoLinkCase{"LinkChangesSpooled", "0", 2},
                                           NoLinkCase{"LinkChangesDropped", "1", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the server link down and NotSendToDiskK8, a change of the station link is shown on
// the indicator and goes nowhere: not queued, not spooled.
// With its writers on threads of their own the driver never waits for the error list or the
// operator's port choice on a hung disk; they follow in order once the disk returns.
TEST_F(DriverTest, ErrorListCodesAndPortChoiceWaitForNoHungDiskAndFollowInOrder) {
  // Hang makes calls through these files block until Return. The error-list write of 19 sticks on
  // its writer thread, while the port choice and the second code return at once and no error-list
  // file exists yet.
  test::HangingFiles hanging(MachineFiles());
  files = &hanging;
  writers_on_own_threads = true;
  MakeDriver().Start();
  hanging.Hang();
  driver->WriteErrorListCode(19);
  ASSERT_TRUE(hanging.WaitStuck());
  driver->SaveComPortChoice("COM7");
  driver->WriteErrorListCode(5, false);
  EXPECT_FALSE(std::filesystem::exists(dir.Path(kErrorListFileName)));
  hanging.Return();
  driver->RequestStop();
  ASSERT_TRUE(driver->WaitLinkStopped(10000));
  // Destroying the driver after the stop lets the writers finish. The file then holds both codes
  // in the order they were given, and the ini holds COM7.
  driver.reset();
  // "ошибка №" in Windows-1251.
  const std::string word = "\xEE\xF8\xE8\xE1\xEA\xE0\x20\xB9";
  const std::string expected = word + "19\r\n" + word + "5\r\n";
  EXPECT_EQ(ReadBytes(dir.Path(kErrorListFileName)), std::vector<uint8_t>(expected.begin(), expected.end()));
  EXPECT_EQ(LoadSettings(MachineFiles(), dir.Path(kIniFileName)).ComPort, "COM7");
}

TEST_F(DriverTest, NotSendToDiskK8ShowsStationChangesWhileTheLinkIsDown) {
  WriteIni("[port]\r\nComPort=COM1\r\n[main]\r\nNotSendToDiskK8=1\r\nLog=0\r\n");
  server.RefuseNextConnects(1000);
  MakeDriver();
  int redraws = 0;
  driver->OnStationIndicatorChanged = [&] { ++redraws; };
  driver->Start();
  // The first attempt is refused; the next one is five seconds of the fake clock away.
  ASSERT_TRUE(server.WaitFor([](const test::ScriptedServer& s) { return s.ConnectsLocked() >= 1; }, 5000));
  for (int i = 0; i < 100000 && driver->ServerConnected(); ++i) std::this_thread::yield();
  ASSERT_FALSE(driver->ServerConnected());

  driver->Timer2Tick();
  EXPECT_FALSE(driver->StationLinkOk());
  // redraws counts indicator changes: one when the station link is lost, and a second once any
  // data, even noise, arrives.
  EXPECT_EQ(redraws, 1);
  Receive("noise\r\n");  // data, but no event line
  driver->Timer2Tick();
  EXPECT_TRUE(driver->StationLinkOk());
  EXPECT_EQ(redraws, 2);

  driver->link()->RequestStop();
  ASSERT_TRUE(driver->link()->WaitStopped(10000)) << "the link thread did not stop";
  // After the link stops, the changes were neither queued, written to the server, nor spooled.
  EXPECT_TRUE(driver->link()->Queue().IsEmpty());
  EXPECT_TRUE(server.WrittenTypes().empty());
  EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(DriverTest, HiddenTestButtonFeedsTheSampleLine) {
  WriteIni("[main]\r\nSendK8=0\r\n");
  MakeDriver().Start();
  driver->InjectTestLine();
  // The sample line counts as one station event and gives one spool file; Log is not turned off,
  // so the log file is written.
  EXPECT_EQ(driver->StationTick(), 1);
  ASSERT_EQ(SpoolFiles().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir.Path("drvlarna.log")));
}

TEST_F(DriverTest, EventsStillQueuedAtStopAreSpooled) {
  // The connection takes the event, then every write fails: the link goes down with the
  // event still queued, and the stop must not lose it.
  std::array<uint8_t, TEventRecord::kSize> payload{};
  // The payload is marked in its first byte so that it can be found in the spooled file.
  payload[0] = 0x2A;
  server.FailNextWrites(1000);
  // Every write fails, so the event enqueued on connect stays queued when the link goes down.
  server.OnConnect([&] { driver->link()->EnqueueMessage(mtEvent, payload); });
  MakeDriver().Start();
  ASSERT_TRUE(server.WaitFor([](const test::ScriptedServer& s) { return s.ConnectsLocked() >= 1; }, 5000));
  driver->RequestStop();
  ASSERT_TRUE(driver->WaitLinkStopped(10000)) << "the link thread did not stop";
  const auto files = SpoolFiles();
  ASSERT_EQ(files.size(), 1u);
  const auto bytes = ReadBytes(files[0]);
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(GetLe32(bytes.data()), mtStoredEvent);
  // The event is spooled as mtStoredEvent, and the payload's marked byte sits right after the
  // four-byte type.
  EXPECT_EQ(bytes[4], 0x2A);
}

enum class Ending { kStop, kDeviceLost };

class DriverEnding : public DriverTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(DriverEnding, BytesThatReachedThePortGoThroughBeforeItCloses) {
  WriteIni("[port]\r\nComPort=COM1\r\n[main]\r\nSendK8=0\r\nLog=0\r\n");
  MakeDriver().Start();
  // One line still waiting for its 200 ms, and one the port has not even been polled for.
  const std::string first = "R A8001234567\r\n";
  device.input.insert(device.input.end(), first.begin(), first.end());
  // The first line has been polled but is only 20 ms into its 200 ms wait; the second has not been
  // polled at all.
  driver->SerialPortDriver1().PollPort();
  clock.Advance(20);
  const std::string second = "R A8001234568\r\n";
  device.input.insert(device.input.end(), second.begin(), second.end());

  if (GetParam() == Ending::kStop) {
    driver->RequestStop();
  } else {
    driver->PortDeviceLost();
  }
  EXPECT_FALSE(driver->SerialPortDriver1().PortOpen());
  // Whether the driver stops or loses the device, both lines reach the spool and the port ends up
  // closed.
  EXPECT_EQ(SpoolFiles().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Endings, DriverEnding, ::testing::Values(Ending::kStop, Ending::kDeviceLost),
                         [](const auto& info) { return info.param == Ending::kStop ? "Stop" : "DeviceLost"; });

TEST_F(DriverTest, RecordsHeldForAFullSpoolAreWrittenOnTheTickOnceItTakesFilesAgain) {
  // The spool folder is a file for a while: nothing can be written below it.
  WriteIni("[main]\r\nSendK8=0\r\nPathForSoob=spool/\r\n");
  MakeDriver().Start();
  std::filesystem::remove_all(dir.Path("spool"));
  // A plain file at the spool path keeps any folder from being created there, so both injected
  // records stay held and a tick cannot write them.
  test::WriteBytes(dir.Path("spool"), {});
  driver->InjectTestLine();
  driver->InjectTestLine();
  EXPECT_EQ(driver->keeper()->HeldCount(), 2u);
  driver->Timer2Tick();
  EXPECT_EQ(driver->keeper()->HeldCount(), 2u);

  std::filesystem::remove(dir.Path("spool"));
  // With the file gone, one tick creates the spool folder and writes both held records.
  driver->Timer2Tick();
  EXPECT_EQ(driver->keeper()->HeldCount(), 0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path("spool")), {}), 2);
}

TEST_F(DriverTest, HeldRecordsGoToTheFallbackFolderAtStop) {
  WriteIni("[main]\r\nSendK8=0\r\nPathForSoob=spool/\r\n");
  MakeDriver().Start();
  std::filesystem::remove_all(dir.Path("spool"));
  test::WriteBytes(dir.Path("spool"), {});
  driver->InjectTestLine();
  driver->InjectTestLine();
  driver->RequestStop();
  // At stop, held records go to the fallback folder instead, as 24-byte files whose first byte is
  // 0x32; none are counted as lost.
  ASSERT_TRUE(driver->WaitLinkStopped(0));
  EXPECT_EQ(driver->keeper()->HeldCount(), 0u);
  EXPECT_EQ(driver->keeper()->LostCount(), 0u);
  std::vector<std::string> saved;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path("fallback"))) {
    saved.push_back(test::ReadWholeFile(entry.path().string()));
  }
  ASSERT_EQ(saved.size(), 2u);
  for (const auto& bytes : saved) {
    EXPECT_EQ(bytes.size(), 24u);
    EXPECT_EQ(bytes[0], 0x32);
  }
}

TEST_F(DriverTest, HeldRecordsThatNoFolderTakesAtStopAreCountedAndReported) {
  WriteIni("[main]\r\nSendK8=0\r\nPathForSoob=spool/\r\n");
  MakeDriver().Start();
  std::filesystem::remove_all(dir.Path("spool"));
  test::WriteBytes(dir.Path("spool"), {});
  // With a file blocking the fallback path too, the record stays held, is counted as lost, and its
  // count is logged.
  test::WriteBytes(dir.Path("fallback"), {});
  driver->InjectTestLine();
  driver->RequestStop();
  ASSERT_TRUE(driver->WaitLinkStopped(0));
  EXPECT_EQ(driver->keeper()->HeldCount(), 1u);
  EXPECT_EQ(driver->keeper()->LostCount(), 1u);
  EXPECT_EQ(reporter.log_lines.back(), "При остановке не записано в спул записей: 1");
}

struct JournalRecoveryCase {
  const char* name;
  bool not_send_to_disk;
  std::vector<std::size_t> spooled_sizes;
};

class DriverJournalRecovery : public DriverTest, public ::testing::WithParamInterface<JournalRecoveryCase> {};

// A run ended by a kill left records in its journal that the server never answered: the next
// start spools them as if they had been spooled then.
TEST_P(DriverJournalRecovery, UnansweredRecordsOfAnEndedRunAreSpooledAtStart) {
  const JournalRecoveryCase& c = GetParam();
  {
    OperatorNotices notices{[](const std::string&) {}};
    // Open returns an error code, so false means it opened. Journal 1 gets an event (20 bytes), a
    // link state (11 bytes) and an answered event that is released, and WriteRound puts them on
    // disk.
    RecordJournal ended(clock, MachineFiles(), notices, RecordJournal::JournalPath(dir.Path(), 1));
    ASSERT_FALSE(ended.Open(true));
    ended.Append(mtEvent, std::vector<uint8_t>(20, 1));
    ended.Append(mtLinkState, std::vector<uint8_t>(11, 2));
    ended.Release(ended.Append(mtEvent, std::vector<uint8_t>(20, 3)));  // answered
    ended.WriteRound();
  }
  WriteIni(std::string("[main]\r\nSendK8=0\r\nNotSendToDiskK8=") + (c.not_send_to_disk ? "1" : "0") + "\r\n");
  MakeDriver().Start();
  std::vector<std::size_t> sizes;
  for (const std::string& path : SpoolFiles()) sizes.push_back(ReadBytes(path).size());
  std::sort(sizes.begin(), sizes.end());
  // Spooled files are four bytes longer than the journaled payloads: 24 for the event, 15 for the
  // link state. With NotSendToDiskK8 the link state is dropped, and the released event never comes
  // back.
  EXPECT_EQ(sizes, c.spooled_sizes);
  for (const std::string& path : SpoolFiles()) {
    const auto bytes = ReadBytes(path);
    if (bytes.size() == 24) {
      EXPECT_EQ(bytes[0], 0x32) << "an event comes back as mtStoredEvent";
    }
  }
  // Spooled: the journal starts afresh and a second start finds nothing.
  std::vector<RecordJournal::Entry> left;
  ASSERT_FALSE(RecordJournal::ReadUnreleased(MachineFiles(), RecordJournal::JournalPath(dir.Path(), 1), left));
  EXPECT_TRUE(left.empty());
}

INSTANTIATE_TEST_SUITE_P(Settings, DriverJournalRecovery,
                         ::testing::Values(JournalRecoveryCase{"EventAndLinkState", false, {15, 24}},
                                           JournalRecoveryCase{"NotSendToDiskK8", true, {24}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverTest, JournalOfARunningDriverIsLeftAlone) {
  {
    OperatorNotices notices{[](const std::string&) {}};
    RecordJournal other(clock, MachineFiles(), notices, RecordJournal::JournalPath(dir.Path(), 1));
    ASSERT_FALSE(other.Open(true));
    other.Append(mtEvent, std::vector<uint8_t>(20, 1));
    other.WriteRound();
  }
  std::unique_ptr<FileLock> running;
  // Holding the lock on journal 1 plays another running driver. Platforms without file locks skip
  // the test.
  const std::error_code locked = MachineFiles().LockFile(RecordJournal::JournalPath(dir.Path(), 1), running);
  if (locked == std::errc::not_supported) GTEST_SKIP() << "no file locks here";
  ASSERT_FALSE(locked);
  WriteIni("[main]\r\nSendK8=0\r\n");
  MakeDriver().Start();
  EXPECT_TRUE(SpoolFiles().empty()) << "another driver's journal is not recovered while it runs";
  // Leaving journal 1 alone, the driver opens journal 2 for itself.
  EXPECT_TRUE(std::filesystem::exists(RecordJournal::JournalPath(dir.Path(), 2)));
}

// The real files; counts every call that touches a path under `watched`.
class WatchedFiles final : public FileSystem {
 public:
  explicit WatchedFiles(std::string watched_prefix) : watched(std::move(watched_prefix)) {}
  std::error_code CreateNew(const std::string& p, std::unique_ptr<WritableFile>& f) override {
    // Each method notes the path and then returns the real file system's result through the comma
    // operator. Publish and Replace note only the destination.
    return Note(p), real.CreateNew(p, f);
  }
  std::error_code CreateOrTruncate(const std::string& p, std::unique_ptr<WritableFile>& f) override {
    return Note(p), real.CreateOrTruncate(p, f);
  }
  std::error_code OpenAppend(const std::string& p, std::unique_ptr<WritableFile>& f) override {
    return Note(p), real.OpenAppend(p, f);
  }
  std::error_code OpenRead(const std::string& p, std::unique_ptr<ReadableFile>& f) override {
    return Note(p), real.OpenRead(p, f);
  }
  std::error_code Publish(const std::string& from, const std::string& to) override {
    return Note(to), real.Publish(from, to);
  }
  std::error_code Replace(const std::string& from, const std::string& to) override {
    return Note(to), real.Replace(from, to);
  }
  std::error_code SyncFolder(const std::string& folder) override { return Note(folder), real.SyncFolder(folder); }
  std::error_code RemoveIfSame(const std::string& p, const FileId& id) override {
    return Note(p), real.RemoveIfSame(p, id);
  }
  std::error_code Remove(const std::string& p) override { return Note(p), real.Remove(p); }
  std::error_code Stat(const std::string& p, FileInfo& info) override { return Note(p), real.Stat(p, info); }
  std::error_code CreateFolders(const std::string& folder) override { return Note(folder), real.CreateFolders(folder); }
  std::error_code ListFolder(const std::string& folder, std::unique_ptr<FolderListing>& listing) override {
    return Note(folder), real.ListFolder(folder, listing);
  }
  std::error_code FreeSpace(const std::string& folder, uint64_t& free_bytes, uint64_t& total_bytes) override {
    return Note(folder), real.FreeSpace(folder, free_bytes, total_bytes);
  }
  std::error_code LockFile(const std::string& p, std::unique_ptr<FileLock>& lock) override {
    return Note(p), real.LockFile(p, lock);
  }

  const std::string watched;
  std::atomic<int> touched{0};

 private:
  void Note(const std::string& path) {
    // Both sides are normalized to forward slashes before the prefix check.
    if (Slashed(path).starts_with(Slashed(watched))) ++touched;
  }
  // Windows paths may be written with either separator.
  static std::string Slashed(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  }
  FileSystem& real = MachineFiles();
};

// A spool disk that hangs must not hold up the start: the port opens and the receiver is
// read before the spool's folder is touched at all. The records an ended run's journal still
// held are spooled by the writer; that journal stays until they are safe elsewhere.
TEST_F(DriverTest, StartLeavesTheSpoolDiskToTheWriter) {
  {
    OperatorNotices notices{[](const std::string&) {}};
    RecordJournal ended(clock, MachineFiles(), notices, RecordJournal::JournalPath(dir.Path(), 1));
    ASSERT_FALSE(ended.Open(true));
    // The ended run's journal holds an event and a link state, and the fallback folder holds one
    // spooled file as well.
    ended.Append(mtEvent, std::vector<uint8_t>(20, 1));
    ended.Append(mtLinkState, std::vector<uint8_t>(11, 2));
    ended.WriteRound();
  }
  std::filesystem::create_directories(dir.Path("fallback"));
  test::WriteBytes(dir.Path("fallback/1CC3B272.dd8"), {0x32, 0, 0, 3, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                                        9, 9, 9, 9, 9, 9});
  WriteIni("[port]\r\nComPort=COM3\r\n[main]\r\nSendK8=0\r\nPathForSoob=spool/\r\n");
  WatchedFiles files(dir.Path("spool"));
  const Driver::StartState state = MakeDriver(files).Start();
  EXPECT_TRUE(state.port_open);
  // The start touches nothing under the spool path, creates no spool folder, and leaves both the
  // fallback file and the journal's two entries in place.
  EXPECT_EQ(files.touched, 0) << "the start itself touched the spool's folder";
  EXPECT_FALSE(std::filesystem::exists(dir.Path("spool")));
  EXPECT_TRUE(std::filesystem::exists(dir.Path("fallback/1CC3B272.dd8")));
  std::vector<RecordJournal::Entry> left;
  ASSERT_FALSE(RecordJournal::ReadUnreleased(MachineFiles(), RecordJournal::JournalPath(dir.Path(), 1), left));
  EXPECT_EQ(left.size(), 2u) << "the ended run's journal is kept until its records are safe";

  // Live records go on meanwhile, behind the recovered ones.
  driver->InjectTestLine();
  // The tick lets the writer run. The spool then gets the journal's link state (15 bytes), its
  // event, the fallback file and the injected line (24 bytes each), and the fallback file and
  // journal 1 are removed.
  driver->Timer2Tick();
  EXPECT_GT(files.touched, 0);
  std::vector<std::size_t> sizes;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path("spool"))) {
    sizes.push_back(ReadBytes(entry.path().string()).size());
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{15, 24, 24, 24}));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("fallback/1CC3B272.dd8")));
  EXPECT_FALSE(std::filesystem::exists(RecordJournal::JournalPath(dir.Path(), 1)));
}

TEST(ClosePassword, IsAlwaysFiveDigitsInRange) {
  // Two hundred draws, each five characters long and between 10000 and 99998.
  for (int i = 0; i < 200; ++i) {
    const std::string password = DrawClosePassword();
    ASSERT_EQ(password.size(), 5u);
    const int value = std::stoi(password);
    EXPECT_GE(value, 10000);
    EXPECT_LE(value, 99998);
  }
}

}  // namespace
}  // namespace drv
