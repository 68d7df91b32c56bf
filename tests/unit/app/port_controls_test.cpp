/*
 * Checks PortControls, the operator's start/stop, rescan and port choice, by running a real Driver
 * on fakes: PortsDevice opens only the names in its free set, FakeView records what the controls
 * show, a scripted server takes the link's frames, and a temporary folder holds the ini file. Each
 * test writes an ini, Start builds the driver, waits for its connection, then creates PortControls
 * and shows the start-up state. Tests then press AdvGlowButton1Click (rescan) or
 * AdvGlowButton2Click (start/stop) and check the view, the ComPort saved on disk and the
 * port-state messages the server received. TearDown stops the driver and needs its link thread to
 * end within 10 s.
 */
#include "app/port_controls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <chrono>
#include <set>
#include <thread>

#include "base/ini_file.h"
#include "wire/frames.h"
#include "wire/message_types.h"
#include "support/fake_clock.h"
#include "support/fake_serial_device.h"
#include "support/scripted_connection.h"
#include "support/driver_on_fakes.h"
#include "support/fakes.h"
#include "base/files.h"

namespace drv {
namespace {

// The machine's own file system (POSIX or Windows).
FileSystem& posix_files = MachineFiles();

// Ports that exist and are free; one open at a time, as a real exclusive device.
class PortsDevice final : public SerialDevice {
 public:
  // Every attempted name is recorded in tried, failures included, so tests can count scan
  // attempts; only names in free open, and a later Open simply replaces open_name.
  bool Open(const std::string& name) override {
    tried.push_back(name);
    if (!free.contains(name)) return false;
    open_name = name;
    return true;
  }
  void Close() override { open_name.clear(); }
  bool IsOpen() const override { return !open_name.empty(); }
  // BytesWaiting reports everything queued, while Read hands out at most max bytes from the front
  // and removes them: with 15 queued and max 4, it returns 4 and leaves 11.
  std::optional<size_t> BytesWaiting() override { return input.size(); }
  std::optional<size_t> Read(uint8_t* buffer, size_t max) override {
    const size_t n = std::min(max, input.size());
    std::copy_n(input.begin(), n, buffer);
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  bool ApplyLineSettings(const LineSettings&) override { return true; }
  bool Purge(bool, bool) override { return true; }
  // Each requested DTR level is kept in order so a test can check the last one applied; the other
  // line calls always succeed and are not recorded.
  bool SetDTR(bool on) override {
    dtr.push_back(on);
    return true;
  }
  bool SetRTS(bool) override { return true; }

  // Names here are full device names with the "\\.\" prefix, as the driver passes them to Open;
  // tests change the set during a run to make a port appear or vanish.
  std::set<std::string> free;
  std::vector<std::string> tried;
  std::deque<uint8_t> input;
  std::string open_name;
  std::vector<bool> dtr;
};

// Stores whatever the controls set and returns it; text stands for the port box's edit text, which
// tests overwrite directly to act as the operator typing a choice.
class FakeView final : public PortControlsView {
 public:
  std::string RunCaption() const override { return caption; }
  void SetRunCaption(const std::string& text) override { caption = text; }
  void SetPortControlsEnabled(bool on) override { enabled = on; }
  void SetPortList(const std::vector<std::string>& items) override { entries = items; }
  std::string PortListText() const override { return text; }
  void SetPortListText(const std::string& value) override { text = value; }
  // On an empty list the text is left as it was, which is how a rescan that finds nothing keeps
  // the previous text.
  void SelectFirstPortEntry() override {
    if (!entries.empty()) text = entries.front();
  }
  int AskPassword() override { return password_answer; }
  void ShowMessage(const std::string& message) override { messages.push_back(message); }

  std::string caption;
  bool enabled = false;
  std::vector<std::string> entries;
  std::string text;
  // Returned by AskPassword; it starts at kPasswordOk so a stop succeeds unless a test sets a
  // refusal.
  int password_answer = kPasswordOk;
  std::vector<std::string> messages;
};

class PortControlsTest : public ::testing::Test {
 protected:
  // The ini is written in binary mode so its CRLF line ends reach the file unchanged; every
  // connection the driver makes talks to the same scripted server.
  void Start(const std::string& ini) {
    std::ofstream(dir.Path("drvlarna.ini"), std::ios::binary) << ini;
    driver = std::make_unique<Driver>(DriverDeps{
        .clock = clock,
        .serial_device = device,
        .poll_timer = timer,
        .reporter = reporter,
        .link_observer = observer,
        .make_connection = [this] { return std::make_unique<test::ScriptedConnection>(server); },
        .sleep_ms = {},
        .work_dir = dir.Path(),
    });
    // A server that answers everything: port-state messages belong to a connection.
    for (int i = 0; i < 100; ++i) server.Reply(mtKeepAlive);
    // The start-up state is taken before PortControls exists and shown to it afterwards, so the
    // view reflects what start-up did.
    const Driver::StartState state = driver->Start();
    // With a link, the wait is up to 1000 × 5 ms for its connection, and the ASSERT ends the test
    // if it never comes, so later checks of the server's writes do not race a missing connection.
    if (driver->link() != nullptr) {
      for (int i = 0; i < 1000 && !driver->link()->ConnectionEstablished(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(driver->link()->ConnectionEstablished());
    }
    controls = std::make_unique<PortControls>(*driver, view, reporter);
    controls->ShowStartState(state);
  }
  std::string SavedComPort() const {
    return IniFile::Load(posix_files, dir.Path("drvlarna.ini")).ReadString("port", "ComPort", "<none>");
  }
  // The port-state messages sent so far: (name, open flag).
  std::vector<std::pair<std::string, int>> QueuedPortStates() {
    // First waits up to about 5 s for the link's send queue to drain, then decodes every frame the
    // server got: skip the transport header, validate, keep only mtPortStateChanged. Byte 0 of the
    // payload is the name's length and the name starts at byte 1, so "COM3" gives payload[0] = 4
    // and bytes 1 to 4; byte 7 is read as the open flag.
    std::vector<std::pair<std::string, int>> states;
    for (int i = 0; i < 1000 && !driver->link()->Queue().IsEmpty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const auto& frame : server.Writes()) {
      const auto parsed = ValidateMessage(std::span<const uint8_t>(frame).subspan(kTransportHeaderSize));
      if (!parsed || parsed->type != mtPortStateChanged) continue;
      states.emplace_back(std::string(parsed->payload.begin() + 1, parsed->payload.begin() + 1 + parsed->payload[0]),
                          parsed->payload[7]);
    }
    return states;
  }
  // Stops the link thread before the members are destroyed; members go in reverse order, so
  // controls and driver are destroyed before the fakes they use.
  void TearDown() override {
    driver->RequestStop();
    ASSERT_TRUE(driver->WaitLinkStopped(10000)) << "the link thread did not stop";
  }

  test::TempDir dir;
  test::FakeClock clock;
  PortsDevice device;
  test::FakePollTimer timer;
  test::RecordingReporter reporter;
  test::NullLinkObserver observer;
  test::ScriptedServer server;
  FakeView view;
  std::unique_ptr<Driver> driver;
  std::unique_ptr<PortControls> controls;
};

// COM3 is configured and free, so start-up opens it: while running, the caption offers stop, the
// port controls are disabled, and the text shows the name without the device prefix.
TEST_F(PortControlsTest, StartStatesFollowTheStartUp) {
  device.free = {"\\\\.\\COM3"};
  Start("[port]\r\nComPort=COM3\r\n");
  EXPECT_EQ(view.caption, kRunCaptionStop);
  EXPECT_FALSE(view.enabled);
  EXPECT_EQ(view.text, "COM3");
}

// With no ComPort nothing is opened: the caption offers start, the controls stay usable and the
// text is empty.
TEST_F(PortControlsTest, NoPortConfiguredStartsStoppedWithEmptyText) {
  Start("");
  EXPECT_EQ(view.caption, kRunCaptionStart);
  EXPECT_TRUE(view.enabled);
  EXPECT_EQ(view.text, "");
}

// The configured COM255 does not open, and the rescan lists the ports it could open in ascending
// number, COM1 before COM3, without COM33. It selects and saves the first entry and leaves the
// device closed.
TEST_F(PortControlsTest, RescanListsFreePortsInOrderAndSavesTheFirst) {
  device.free = {"\\\\.\\COM3", "\\\\.\\COM1", "\\\\.\\COM33"};
  Start("[port]\r\nComPort=COM255\r\n");
  controls->AdvGlowButton1Click();
  EXPECT_EQ(view.entries, (std::vector<std::string>{"COM1", "COM3"}));
  EXPECT_EQ(view.text, "COM1");
  EXPECT_EQ(SavedComPort(), "COM1");
  EXPECT_FALSE(device.IsOpen());
}

// Nothing is free, so the list stays empty, the text keeps COM9 from the ini, and that text is
// what gets saved.
TEST_F(PortControlsTest, RescanFindingNothingSavesThePreviousText) {
  Start("[port]\r\nComPort=COM9\r\n");
  controls->AdvGlowButton1Click();
  EXPECT_TRUE(view.entries.empty());
  EXPECT_EQ(view.text, "COM9");
  EXPECT_EQ(SavedComPort(), "COM9");
}

// Both a cancelled and a wrong password show kStopRefusedText and leave the port open and the
// caption unchanged; each refused press still sends the unchanged open state, and only the
// accepted one sends closed.
TEST_F(PortControlsTest, StopNeedsThePassword) {
  device.free = {"\\\\.\\COM3"};
  Start("[port]\r\nComPort=COM3\r\n");
  for (int refused : {PortControlsView::kPasswordCancelled, PortControlsView::kPasswordWrong}) {
    view.password_answer = refused;
    controls->AdvGlowButton2Click();
    EXPECT_EQ(view.messages.back(), kStopRefusedText);
    EXPECT_TRUE(driver->SerialPortDriver1().PortOpen());
    EXPECT_EQ(view.caption, kRunCaptionStop);
  }
  view.password_answer = PortControlsView::kPasswordOk;
  controls->AdvGlowButton2Click();
  EXPECT_FALSE(driver->SerialPortDriver1().PortOpen());
  EXPECT_EQ(view.caption, kRunCaptionStart);
  EXPECT_TRUE(view.enabled);
  // Every use of the button tells the server, under the start-up name.
  EXPECT_EQ(QueuedPortStates(),
            (std::vector<std::pair<std::string, int>>{{"COM3", 1}, {"COM3", 1}, {"COM3", 0}}));
}

// The polled line is still held back when stop is pressed; stopping must pass it on before
// closing, so that the next Timer2Tick writes exactly one file into the configured spool folder.
TEST_F(PortControlsTest, StopLetsTheWaitingLineThroughBeforeClosing) {
  device.free = {"\\\\.\\COM3"};
  Start("[port]\r\nComPort=COM3\r\n[main]\r\nSendK8=0\r\nPathForSoob=spool/\r\n");
  const std::string line = "R A8001234567\r\n";
  device.input.assign(line.begin(), line.end());
  driver->SerialPortDriver1().PollPort();  // the packet waits for its 200 ms
  controls->AdvGlowButton2Click();
  EXPECT_FALSE(driver->SerialPortDriver1().PortOpen());
  driver->Timer2Tick();  // the spool's writer
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path("spool")), {}), 1);
}

// Only COM5 is free, so the configured COM3 is retried and stop is still offered. After the stop,
// the operator's COM5 is opened with the device prefix, DTR ends at the ini's DTR=1, and both
// messages still name the start-up port COM3.
TEST_F(PortControlsTest, StartOpensTheListTextAndLeavesDtrAtItsSetting) {
  device.free = {"\\\\.\\COM5"};
  Start("[port]\r\nComPort=COM3\r\nDTR=1\r\n");
  // COM3 is missing: it is being retried, and the operator stops it first.
  ASSERT_EQ(view.caption, kRunCaptionStop);
  controls->AdvGlowButton2Click();
  ASSERT_EQ(view.caption, kRunCaptionStart);
  view.text = "COM5";
  controls->AdvGlowButton2Click();
  EXPECT_EQ(device.open_name, "\\\\.\\COM5");
  EXPECT_EQ(view.caption, kRunCaptionStop);
  EXPECT_FALSE(view.enabled);
  EXPECT_EQ(device.dtr.back(), true);
  EXPECT_EQ(QueuedPortStates(), (std::vector<std::pair<std::string, int>>{{"COM3", 0}, {"COM3", 1}}));
}

// Twenty-five ticks of 200 ms give 5000 ms of fake time for the retry to find COM3 once it is
// free. Losing the device and its return then each send a port state like an operator's press,
// with no message to the operator and the caption left offering stop.
TEST_F(PortControlsTest, ChangesTheDriverMakesByItselfAreToldLikeTheOperators) {
  Start("[port]\r\nComPort=COM3\r\n");  // COM3 missing: retried from the start
  device.free = {"\\\\.\\COM3"};
  for (int i = 0; i < 25; ++i) {
    clock.Advance(200);
    driver->Timer2Tick();
  }
  ASSERT_TRUE(driver->SerialPortDriver1().PortOpen());
  device.free.clear();
  driver->PortDeviceLost();  // the device goes
  ASSERT_FALSE(driver->SerialPortDriver1().PortOpen());
  device.free = {"\\\\.\\COM3"};
  clock.Advance(200);
  driver->PortDeviceMayHaveChanged();  // and comes back
  ASSERT_TRUE(driver->SerialPortDriver1().PortOpen());
  EXPECT_EQ(QueuedPortStates(), (std::vector<std::pair<std::string, int>>{{"COM3", 1}, {"COM3", 0}, {"COM3", 1}}));
  EXPECT_TRUE(view.messages.empty());
  EXPECT_EQ(view.caption, kRunCaptionStop);
}

// The empty text gives the bare prefix as the first name tried. After it fails, the scan makes
// kHighestScannedPort more attempts, one busy message is shown, the caption returns to start, and
// the one port found, COM2, is listed and saved.
TEST_F(PortControlsTest, StartWithAnEmptyListTextShowsBusyThenRescans) {
  device.free = {"\\\\.\\COM2"};
  Start("[port]\r\nComPort=COM255\r\n");
  ASSERT_EQ(view.text, "");
  controls->AdvGlowButton2Click();
  // The bare device prefix is tried, fails, and the scan follows.
  ASSERT_FALSE(device.tried.empty());
  EXPECT_EQ(device.tried.front(), "\\\\.\\");
  EXPECT_EQ(device.tried.size(), 1u + PortControls::kHighestScannedPort);
  ASSERT_EQ(view.messages.size(), 1u);
  EXPECT_EQ(view.messages[0], kPortBusyText);
  EXPECT_EQ(view.caption, kRunCaptionStart);
  EXPECT_EQ(view.entries, (std::vector<std::string>{"COM2"}));
  EXPECT_EQ(SavedComPort(), "COM2");
}

// While the port is running, choosing another entry leaves the ini's ComPort unchanged.
TEST_F(PortControlsTest, ChoiceIsNotSavedWhileRunning) {
  device.free = {"\\\\.\\COM3"};
  Start("[port]\r\nComPort=COM3\r\n");
  view.text = "COM4";
  controls->AdvOfficeComboBox1Select();
  EXPECT_EQ(SavedComPort(), "COM3");
}

// A folder now stands where the ini file was, so saving the choice fails, and error.txt receives
// exactly one line: the fixed byte prefix followed by "19\r\n".
TEST_F(PortControlsTest, UnwritableConfigurationWritesErrorNineteen) {
  Start("");
  std::filesystem::create_directory(dir.Path("drvlarna.ini.d"));
  std::filesystem::remove(dir.Path("drvlarna.ini"));
  std::filesystem::create_directory(dir.Path("drvlarna.ini"));  // a folder cannot be written as a file
  view.text = "COM1";
  controls->AdvOfficeComboBox1Select();
  const auto bytes = test::ReadBytes(dir.Path("error.txt"));
  const std::string expected = "\xEE\xF8\xE8\xE1\xEA\xE0 \xB9" "19\r\n";
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
}

}  // namespace
}  // namespace drv
