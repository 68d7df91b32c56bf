/*
 * Drives the real serial stack, from QtSerialDevice through QtPollTimer to TSerialPortDriver,
 * against a pseudo-terminal whose slave end is mapped to COM7; bytes written to the master end
 * must come out at the driver's packet handler or at the raw device's reads. The fixture builds
 * the device, then the timer, then the driver that uses both. The timer calls back into the
 * driver, so polling only makes sense once OpenPort has started it. Tests that go through the
 * driver pump the Qt event loop while waiting; raw-device tests can wait without it, to show the
 * counts come from the line itself.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSerialPort>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "integration/pty_pair.h"
#include "platform/qt_device_watch.h"
#include "platform/qt_poll_timer.h"
#include "platform/qt_serial_device.h"
#include "platform/real_clock.h"
#include "receiver/com_names.h"
#include "receiver/serial_port_driver.h"

namespace drv {
namespace {

using test::PtyPair;
using Bytes = std::vector<uint8_t>;

// Generous: these waits end as soon as the condition holds.
constexpr qint64 kPatienceMs = 10000;

// Polls `done` until it holds or kPatienceMs passes. With the event loop, each turn processes Qt
// events for up to 10 ms, so timers and notifiers can fire; without it, each turn sleeps 1 ms and
// nothing Qt-driven can happen.
bool WaitUntil(const std::function<bool()>& done, bool run_event_loop = true) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done()) {
    if (elapsed.elapsed() > kPatienceMs) return false;
    if (run_event_loop) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    } else {
      ::usleep(1000);
    }
  }
  return true;
}

// Byte i is (i * 7 + 3) truncated to 8 bits, e.g. 0→3, 1→10, 40→283→27. Since 7 is odd, the values
// within any 256 consecutive bytes are all distinct, so a dropped or reordered byte changes the
// comparison.
Bytes Pattern(size_t count) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

// The receiver's port as the window builds it: a pty mapped to COM7.
class PtySerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    // COM8 leads to a path that does not exist, for the tests of failed opens.
    com_map = {{"COM7", pty.slave_path()}, {"COM8", "/dev/drvlarna-no-such-device"}};
    device = std::make_unique<QtSerialDevice>(Resolver());
    // The lambda reads `driver` when it fires, not when it is made, so the driver can be created
    // after the timer.
    timer = std::make_unique<QtPollTimer>([this] { driver->PollPort(); });
    driver = std::make_unique<TSerialPortDriver>(*device, *timer, clock);
    driver->SetPortName("\\\\.\\COM7");
    driver->SetPacketSize(256);
    driver->SetPacketTimeout(200);
    driver->SetPacketMode(pmPass);
    driver->SetPollingDelay(5);
    // Keeps both the bytes and the size of each delivery, so tests can check content and chunking
    // separately.
    driver->OnReceivePacket = [this](const uint8_t* data, uint32_t size) {
      received.insert(received.end(), data, data + size);
      sizes.push_back(size);
    };
  }

  void TearDown() override {
    // Closing here stops the timer before the members are destroyed in reverse order, driver
    // first.
    if (driver) driver->ClosePort();
  }

  QtSerialDevice::Resolver Resolver() const {
    // The map is copied into the resolver, so later changes to com_map are not seen by devices
    // already built.
    return [map = com_map](const std::string& name) { return ResolveDevicePath(name, map); };
  }

  PtyPair pty;
  std::map<std::string, std::string> com_map;
  RealClock clock;
  std::unique_ptr<QtSerialDevice> device;
  std::unique_ptr<QtPollTimer> timer;
  std::unique_ptr<TSerialPortDriver> driver;
  Bytes received;
  std::vector<uint32_t> sizes;
};

TEST_F(PtySerialTest, ReceiverLineReachesThePacketHandler) {
  ASSERT_TRUE(driver->OpenPort());
  ASSERT_TRUE(driver->PortOpen());
  const std::string line = "R A8001234567\r\n";
  const Bytes bytes(line.begin(), line.end());
  ASSERT_TRUE(pty.Write(bytes));
  ASSERT_TRUE(WaitUntil([&] { return received.size() >= bytes.size(); }));
  EXPECT_EQ(received, bytes);
}

TEST_F(PtySerialTest, LongStreamArrivesWholeAndInOrder) {
  ASSERT_TRUE(driver->OpenPort());
  // 3000 bytes exceed the packet size of 256, so they arrive over several deliveries, each checked
  // to be at most 256 bytes.
  const Bytes bytes = Pattern(3000);
  ASSERT_TRUE(pty.Write(bytes));
  ASSERT_TRUE(WaitUntil([&] { return received.size() >= bytes.size(); }));
  EXPECT_EQ(received, bytes);
  for (const uint32_t size : sizes) EXPECT_LE(size, 256u);
}

TEST_F(PtySerialTest, BytesWaitingCountsWithoutAnEventLoop) {
  // A bare device with no driver and no event loop: BytesWaiting must be answered from the line on
  // each call.
  QtSerialDevice raw(Resolver());
  ASSERT_TRUE(raw.Open("\\\\.\\COM7"));
  ASSERT_TRUE(raw.ApplyLineSettings(LineSettings{}));
  ASSERT_TRUE(pty.Write(Pattern(100)));
  std::optional<size_t> waiting;
  ASSERT_TRUE(WaitUntil(
      [&] {
        waiting = raw.BytesWaiting();
        return waiting && *waiting >= 100;
      },
      false));
  EXPECT_EQ(*waiting, 100u);
  Bytes buffer(256);
  // Reading 60 of the 100 bytes leaves 40 waiting; asking for 256 then returns only those 40, and
  // the buffer, cut to 100, must equal the pattern.
  EXPECT_EQ(raw.Read(buffer.data(), 60), std::optional<size_t>(60));
  EXPECT_EQ(raw.BytesWaiting(), std::optional<size_t>(40));
  EXPECT_EQ(raw.Read(buffer.data() + 60, 256), std::optional<size_t>(40));
  buffer.resize(100);
  EXPECT_EQ(buffer, Pattern(100));
  EXPECT_EQ(raw.BytesWaiting(), std::optional<size_t>(0));
}

TEST_F(PtySerialTest, PurgeDropsWhatWaits) {
  QtSerialDevice raw(Resolver());
  ASSERT_TRUE(raw.Open("\\\\.\\COM7"));
  ASSERT_TRUE(raw.ApplyLineSettings(LineSettings{}));
  ASSERT_TRUE(pty.Write(Pattern(50)));
  ASSERT_TRUE(WaitUntil([&] { return raw.BytesWaiting().value_or(0) >= 50; }, false));
  EXPECT_TRUE(raw.Purge(true, true));
  EXPECT_EQ(raw.BytesWaiting(), std::optional<size_t>(0));
}

TEST_F(PtySerialTest, SecondOpenOfTheSamePortFails) {
  ASSERT_TRUE(driver->OpenPort());

  // The driver already holds the pty, so both a second QtSerialDevice and a plain QSerialPort on
  // the slave path must be refused.
  QtSerialDevice second(Resolver());
  EXPECT_FALSE(second.Open("\\\\.\\COM7"));
  EXPECT_FALSE(second.IsOpen());

  QSerialPort other;
  other.setPortName(QString::fromStdString(pty.slave_path()));
  EXPECT_FALSE(other.open(QIODevice::ReadWrite));

  // Once closed, the port is free for others again.
  driver->ClosePort();
  EXPECT_TRUE(second.Open("\\\\.\\COM7"));
  second.Close();
}

TEST_F(PtySerialTest, PortHeldHereCannotBeOpenedByAnotherProcess) {
  ASSERT_TRUE(driver->OpenPort());
  // The child exits 0 when its open is refused and 1 when it succeeds; _exit skips the exit
  // handlers of the copied test process.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    QSerialPort other;
    other.setPortName(QString::fromStdString(pty.slave_path()));
    ::_exit(other.open(QIODevice::ReadWrite) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other process opened the port";
}

TEST_F(PtySerialTest, MissingDeviceFailsTheOpen) {
  // A name mapped to a missing device, a bare prefix, a name with no mapping, and a path after the
  // prefix: each must fail and leave the poll timer stopped.
  const char* names[] = {"\\\\.\\COM8", "\\\\.\\", "\\\\.\\COMx", "\\\\.\\/dev/drvlarna-no-such-tty"};
  for (const char* name : names) {
    driver->SetPortName(name);
    EXPECT_FALSE(driver->OpenPort()) << name;
    EXPECT_FALSE(driver->PortOpen()) << name;
    EXPECT_FALSE(timer->IsActive()) << name;
  }
}

TEST_F(PtySerialTest, PollTimerRunsOnlyWhileOpen) {
  ASSERT_TRUE(driver->OpenPort());
  EXPECT_TRUE(timer->IsActive());
  driver->ClosePort();
  EXPECT_FALSE(timer->IsActive());
}

TEST_F(PtySerialTest, HostHearsOfArrivalAndOfALostDevice) {
  int arrivals = 0;
  int losses = 0;
  device->OnDataArrived = [&] { ++arrivals; };
  device->OnDeviceLost = [&] { ++losses; };
  ASSERT_TRUE(driver->OpenPort());
  ASSERT_TRUE(pty.Write(Pattern(10)));
  ASSERT_TRUE(WaitUntil([&] { return arrivals > 0; }));

  // Closing the master hangs up the slave side. The device must report the loss exactly once, and
  // afterwards BytesWaiting has no answer even though the driver still counts the port as open.
  pty.CloseMaster();
  ASSERT_TRUE(WaitUntil([&] { return losses > 0; }));
  EXPECT_EQ(losses, 1);
  // The port still counts as open; only nothing comes any more.
  EXPECT_TRUE(driver->PortOpen());
  EXPECT_EQ(device->BytesWaiting(), std::nullopt);
}

// The device is held by the device, not by its name: a second open by another name (a link
// to the same device) is refused, and the refusal says who holds it.
TEST_F(PtySerialTest, ASecondNameForTheSameDeviceIsRefusedWithTheHolder) {
  // The process id in the link's name keeps parallel runs from sharing a link.
  const std::string link = std::filesystem::temp_directory_path() / ("drvlarna-pty-link-" + std::to_string(::getpid()));
  std::filesystem::remove(link);
  std::filesystem::create_symlink(pty.slave_path(), link);
  ASSERT_TRUE(driver->OpenPort());
  // The resolver ignores the name it is given, so COM9 reaches the pty through the link, and the
  // holder reported must be this process.
  QtSerialDevice second([link](const std::string&) { return link; });
  EXPECT_FALSE(second.Open("\\\\.\\COM9"));
  const SerialOpenFailure failure = second.LastOpenFailure();
  EXPECT_EQ(failure.error, SerialOpenError::TakenByOther);
  EXPECT_EQ(failure.device, link);
  EXPECT_EQ(failure.holder_pid, std::optional<int64_t>(::getpid()));
  driver->ClosePort();
  EXPECT_TRUE(second.Open("\\\\.\\COM9"));
  second.Close();
  std::filesystem::remove(link);
}

// What the device had delivered before it hung up is still there to be read.
TEST_F(PtySerialTest, BytesTakenBeforeAHangUpCanStillBeRead) {
  // Uses the fixture's device directly, without the driver, so nothing reads the 15 bytes before
  // the hang-up.
  QtSerialDevice& raw = *device;
  ASSERT_TRUE(raw.Open("\\\\.\\COM7"));
  ASSERT_TRUE(raw.ApplyLineSettings(LineSettings{}));
  ASSERT_TRUE(pty.Write(Pattern(15)));
  ASSERT_TRUE(WaitUntil([&] { return raw.BytesWaiting().value_or(0) == 15; }));
  pty.CloseMaster();
  // The loss shows as BytesWaiting giving no value, yet the 15 bytes already taken in are still
  // returned by Read.
  ASSERT_TRUE(WaitUntil([&] { return !raw.BytesWaiting(); }));  // as the poll sees a gone device
  Bytes buffer(64);
  EXPECT_EQ(raw.Read(buffer.data(), buffer.size()), std::optional<size_t>(15));
  raw.Close();
}

TEST_F(PtySerialTest, AFailedOpenSaysWhy) {
  QtSerialDevice raw(Resolver());
  EXPECT_FALSE(raw.Open("\\\\.\\COM8"));
  EXPECT_EQ(raw.LastOpenFailure().error, SerialOpenError::NotFound);
  EXPECT_EQ(raw.LastOpenFailure().device, "/dev/drvlarna-no-such-device");
  EXPECT_FALSE(raw.Open("\\\\.\\"));
  EXPECT_EQ(raw.LastOpenFailure().error, SerialOpenError::NoSuchPort);
  // A pseudo-terminal whose other end has gone cannot be opened: no device there any more.
  const std::string path = pty.slave_path();
  // Once the master is closed, the slave path cannot be opened and the failure is reported as
  // NotFound.
  pty.CloseMaster();
  QtSerialDevice gone([path](const std::string&) { return path; });
  EXPECT_FALSE(gone.Open("\\\\.\\COM7"));
  EXPECT_EQ(gone.LastOpenFailure().error, SerialOpenError::NotFound);
}

TEST_F(PtySerialTest, ALinkRePointedToAnotherDeviceIsSeen) {
  PtyPair other;
  ASSERT_TRUE(other.ok());
  const std::string link = std::filesystem::temp_directory_path() / ("drvlarna-pty-move-" + std::to_string(::getpid()));
  std::filesystem::remove(link);
  std::filesystem::create_symlink(pty.slave_path(), link);
  QtSerialDevice raw([link](const std::string&) { return link; });
  ASSERT_TRUE(raw.Open("\\\\.\\COM7"));
  // While the link points at the opened pty the name does not lead elsewhere; removing the link
  // keeps it false, and only a link to another pty makes it true.
  EXPECT_FALSE(raw.NameLeadsElsewhere());
  std::filesystem::remove(link);
  EXPECT_FALSE(raw.NameLeadsElsewhere()) << "a name that leads nowhere is not elsewhere";
  std::filesystem::create_symlink(other.slave_path(), link);
  EXPECT_TRUE(raw.NameLeadsElsewhere());
  raw.Close();
  std::filesystem::remove(link);
}

// The watch lies on the folders on the way to the device, a folder not there yet stood in for
// by its parent, and tells of a link that appears, is re-pointed or goes.
TEST_F(PtySerialTest, TheDeviceWatchTellsOfTheLinkOnTheWayToTheDevice) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("drvlarna-watch-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const std::string link = (root / "by-id" / "usb-adapter").string();
  int notices = 0;
  QtDeviceWatch watch([link](const std::string&) { return link; }, [&] { ++notices; });
  watch.Watch("\\\\.\\COM7");
  // by-id does not exist yet, so its parent, root, is watched in its place.
  EXPECT_EQ(watch.Folders(), QStringList{QString::fromStdString(root.string())});

  fs::create_directories(root / "by-id");
  ASSERT_TRUE(WaitUntil([&] { return notices > 0; }));
  EXPECT_EQ(watch.Folders(), QStringList{QString::fromStdString((root / "by-id").string())});

  // A link to the pty: the pty's folder is watched too.
  notices = 0;
  fs::create_symlink(pty.slave_path(), link);
  ASSERT_TRUE(WaitUntil([&] { return notices > 0; }));
  // Once the link resolves, the folder holding the pty slave is watched as well.
  EXPECT_TRUE(watch.Folders().contains(QString::fromStdString(fs::path(pty.slave_path()).parent_path().string())));

  for (const char* change : {"re-pointed", "removed"}) {
    SCOPED_TRACE(change);
    notices = 0;
    fs::remove(link);
    // The re-pointed case removes the link and recreates it aimed at /dev/null; the removed case
    // only removes it. Either change must give at least one notice.
    if (std::string(change) == "re-pointed") fs::create_symlink("/dev/null", link);
    ASSERT_TRUE(WaitUntil([&] { return notices > 0; }));
  }
  watch.Unwatch();
  EXPECT_TRUE(watch.Folders().isEmpty());
  fs::remove_all(root);
}

}  // namespace
}  // namespace drv

int main(int argc, char** argv) {
  // The application object must exist before any test runs, since the serial ports, timers and
  // processEvents all rely on it.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
