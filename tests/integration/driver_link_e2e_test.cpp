// The built driver's server link against misbehaving peers: late and unasked replies from
// the reference server, a service manager that does not read its notifications, and a name
// service that answers slowly. The receiver is a pty the test writes event lines into.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "integration/driver_process.h"
#include "integration/msgserver_process.h"
#include "integration/pty_pair.h"
#include "wire/event_record.h"

namespace drv::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string EventLine(int account) {
  char text[16];
  std::snprintf(text, sizeof text, "R A800%05d67\r\n", account);
  return text;
}

// Start-up, the first attempt and the connect itself, on a busy machine.
constexpr int ServerLinkConnectMarginMs() { return 4000; }

bool WaitUntil(const std::function<bool()>& condition, int timeout_ms) {
  for (int waited = 0; !condition(); waited += 50) {
    if (waited >= timeout_ms) return false;
    ::poll(nullptr, 0, 50);
  }
  return true;
}

class DriverLinkE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(driver_.ok());
    ASSERT_TRUE(pty_.ok());
    std::filesystem::create_directories(driver_.WorkPath("spool"));
    config_.device = pty_.slave_path();
    config_.server_port = FreeLoopbackPort();
  }
  void TearDown() override {
    if (driver_->running()) {
      EXPECT_EQ(driver_->Stop(), 0) << driver_->ending();
    }
  }

  bool StartDriver(const std::vector<std::string>& env = {}) {
    driver_.WriteIni(ini_.empty() ? MakeIni(config_) : ini_);
    std::vector<std::string> words{"/usr/bin/env"};
    words.insert(words.end(), env.begin(), env.end());
    words.push_back(BuiltProgram("src/drvlarna"));
    words.push_back("--headless");
    const int earlier = driver_->CountLines(kStartedWithPortOpen);
    if (!driver_->Start(words, {.work_dir = driver_.work_dir(), .stderr_path = driver_.WorkPath("stderr.txt")})) {
      return false;
    }
    return WaitForPortOpenStart(driver_.process(), earlier, 15000);
  }
  bool StartServer(MsgServerProcess& server, const std::vector<std::string>& args = {}) {
    std::vector<std::string> all{"--port", std::to_string(config_.server_port)};
    all.insert(all.end(), args.begin(), args.end());
    return server.Start(all);
  }
  void WriteLines(int first, int count, int gap_ms = 0) {
    for (int i = 0; i < count; ++i) {
      const std::string line = EventLine(first + i);
      ASSERT_TRUE(pty_.Write({line.begin(), line.end()}));
      if (gap_ms > 0) ::poll(nullptr, 0, gap_ms);
    }
  }
  std::size_t SpoolCount() const { return SpoolFiles(driver_.WorkPath("spool")).size(); }
  // Spool files for `count` events while no server listens (the first one is the station
  // link's loss when the receiver was quiet, so count event files by size).
  void SpoolEvents(int count) {
    WriteLines(1, count);
    ASSERT_TRUE(WaitUntil([&] { return EventFiles() >= static_cast<std::size_t>(count); }, 15000)) << EventFiles();
  }
  std::size_t EventFiles() const {
    std::size_t n = 0;
    for (const auto& f : SpoolFiles(driver_.WorkPath("spool"))) n += std::filesystem::file_size(f) == 24 ? 1 : 0;
    return n;
  }
  // Reads the server's lines until `done`; a frame the server left unanswered is not counted.
  bool Pump(MsgServerProcess& server, const std::function<bool()>& done, int timeout_ms) {
    const auto until = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (SteadyClock::now() >= until) return false;
      if (const auto line = server.ReadLine(100)) {
        if (*line == "unanswered") {
          if (!received_.empty()) received_.pop_back();
        } else if (auto m = ParseServerLine(*line)) {
          received_.push_back(std::move(*m));
        }
      }
    }
    return true;
  }
  std::map<int32_t, int> Answered(const std::string& type) const {
    std::map<int32_t, int> by_account;
    for (const auto& m : received_) {
      if (m.type == type && m.payload.size() >= 4) {
        ++by_account[static_cast<int32_t>(GetLe32(m.payload.data())) - config_.first_number * 10000];
      }
    }
    return by_account;
  }
  std::size_t CountReceived(const std::string& type) const {
    return static_cast<std::size_t>(
        std::count_if(received_.begin(), received_.end(), [&](const auto& m) { return m.type == type; }));
  }
  int DriverSaid(const std::string& text) {
    driver_->Drain(200);
    return driver_->CountLines(text);
  }

  DriverProcess driver_;
  PtyPair pty_;
  DriverConfig config_;
  std::string ini_;
  std::vector<ServerMessage> received_;
};

// A reply 1.3 s late, on a healthy connection otherwise: the link waits for it instead of
// taking it for the next message's; the spool drains on the one connection, each file sent
// once, none deleted without its own acknowledgement.
TEST_F(DriverLinkE2eTest, LateReplyIsWaitedForAndTheSpoolDrains) {
  constexpr int kFiles = 12;
  ASSERT_TRUE(StartDriver());
  SpoolEvents(kFiles);
  MsgServerProcess server;
  // Frame 5 is the first after the greeting: a spool file's message or a keep-alive.
  ASSERT_TRUE(StartServer(server, {"--delay-after", "5", "--delay-ms", "1300"}));
  ASSERT_TRUE(Pump(server, [&] { return Answered("mtStoredEvent").size() == kFiles && SpoolCount() == 0; }, 60000))
      << Answered("mtStoredEvent").size() << " files answered, " << SpoolCount() << " left";
  // Then keep-alives, the late one among them, answered in step.
  ASSERT_TRUE(Pump(server, [&] { return received_.back().type == "mtKeepAlive"; }, 10000));
  for (const auto& [account, times] : Answered("mtStoredEvent")) EXPECT_EQ(times, 1) << "account " << account;
  EXPECT_EQ(DriverSaid("Соединение установлено."), 1);
  EXPECT_EQ(DriverSaid("Ошибки по сети"), 0);
}

// The late reply of an idle keep-alive: nothing is written until it has come.
TEST_F(DriverLinkE2eTest, LateKeepAliveReplyKeepsTheConnectionInStep) {
  MsgServerProcess server;
  ASSERT_TRUE(StartServer(server, {"--delay-after", "6", "--delay-ms", "1500"}));
  ASSERT_TRUE(StartDriver());
  ASSERT_TRUE(Pump(server, [&] { return received_.size() >= 8; }, 20000));  // past the late one
  WriteLines(1, 10, 50);
  ASSERT_TRUE(Pump(server, [&] { return Answered("mtEvent").size() == 10; }, 20000));
  EXPECT_EQ(DriverSaid("Соединение установлено."), 1);
  EXPECT_EQ(DriverSaid("Ошибки по сети"), 0);
  EXPECT_EQ(SpoolCount(), 0u);
}

// An acknowledgement the server sends unasked deletes nothing: with every stored event
// answered by a keep-alive, no file may go, whatever extra frame arrives.
TEST_F(DriverLinkE2eTest, UnaskedAcknowledgementDeletesNoFile) {
  constexpr int kFiles = 4;
  ASSERT_TRUE(StartDriver());
  SpoolEvents(kFiles);
  {
    MsgServerProcess server;
    // A file answered without acknowledgement goes behind the others at once, and one refused
    // three times is set aside: the server falls silent after frame 7, before any file of the
    // spool (link states and events, in the folder's order) can have been refused that often.
    ASSERT_TRUE(StartServer(server, {"--no-ack", "--extra-after", "5", "--silent-after", "7"}));
    // Frame 5 is the first spool file's message, a link state or a stored event; the extra
    // frame follows its answer, and two more frames make sure the driver has read it.
    ASSERT_TRUE(Pump(server, [&] { return received_.size() >= 7 && Answered("mtStoredEvent").size() >= 1; }, 30000));
    EXPECT_EQ(EventFiles(), static_cast<std::size_t>(kFiles)) << "a file deleted without its own acknowledgement";
  }
  // A healthy server then takes every one of them.
  received_.clear();
  MsgServerProcess healthy;
  ASSERT_TRUE(StartServer(healthy));
  ASSERT_TRUE(Pump(healthy, [&] { return SpoolCount() == 0; }, 60000)) << SpoolCount();
  EXPECT_EQ(Answered("mtStoredEvent").size(), static_cast<std::size_t>(kFiles));
}

// A server that answers every stored record without acknowledging any has proved nothing
// against the files: however often it refuses them, none is set aside, and a healthy server
// later takes them all.
TEST_F(DriverLinkE2eTest, ServerRefusingEveryStoredRecordSetsNothingAside) {
  constexpr std::size_t kFiles = 2;
  // Event files only: the station link's changes are not spooled.
  ini_ = MakeIni(config_);
  ini_.replace(ini_.find("[main]\r\n"), 8, "[main]\r\nNotSendToDiskK8=1\r\n");
  ASSERT_TRUE(StartDriver());
  SpoolEvents(kFiles);
  {
    MsgServerProcess server;
    ASSERT_TRUE(StartServer(server, {"--no-ack"}));
    // Were refusals counted whatever else the server did, three of each would set all aside.
    ASSERT_TRUE(Pump(server, [&] { return CountReceived("mtStoredEvent") >= 3 * kFiles + 1; }, 40000))
        << CountReceived("mtStoredEvent");
    EXPECT_EQ(SpoolCount(), kFiles);
    EXPECT_EQ(DriverSaid("Файл спула отложен"), 0);
  }
  received_.clear();
  MsgServerProcess healthy;
  ASSERT_TRUE(StartServer(healthy));
  ASSERT_TRUE(Pump(healthy, [&] { return SpoolCount() == 0; }, 30000)) << SpoolCount();
  EXPECT_EQ(Answered("mtStoredEvent").size(), kFiles);
  for (const auto& entry : std::filesystem::directory_iterator(driver_.WorkPath("spool"))) {
    EXPECT_EQ(entry.path().string().find(".bad"), std::string::npos) << entry.path();
  }
}

// A datagram socket nobody reads stands for a busy service manager: the main thread never
// waits on it, so lines are still read and delivered and a stop ends in time.
TEST_F(DriverLinkE2eTest, UnreadNotificationSocketHoldsNothingUp) {
  const std::string path = driver_.WorkPath("notify.sock");
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  MsgServerProcess server;
  ASSERT_TRUE(StartServer(server));
  // Pings every 50 ms fill the socket's queue within a second.
  ASSERT_TRUE(StartDriver({"NOTIFY_SOCKET=" + path, "WATCHDOG_USEC=100000"}));
  ::poll(nullptr, 0, 1500);
  WriteLines(1, 100, 30);
  ASSERT_TRUE(Pump(server, [&] { return Answered("mtEvent").size() == 100; }, 30000))
      << Answered("mtEvent").size() << " of 100";
  const auto start = SteadyClock::now();
  EXPECT_EQ(driver_->Stop(10000), 0) << driver_->ending();
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(10));
  ::close(fd);
}

// Whether this machine lets an unprivileged test have network and mount namespaces of its own.
std::string NamespacesRefused() {
  if (::access("/usr/bin/unshare", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    return "unshare or setpriv is missing";
  }
  const int rc = std::system("/usr/bin/unshare -rnm /bin/sh -c 'ip link set lo up && mount --bind /dev/null "
                             "/etc/resolv.conf' >/dev/null 2>&1");
  if (rc != 0) return "private network and mount namespaces are not allowed here (unshare -rnm)";
  return {};
}

// The server is named by a host name whose name server answers after 3.5 s, longer than the
// connect time-out: the lookup runs beside the link, and the connection comes up with the
// answer. Runs in namespaces of its own: loopback, a resolv.conf naming the test's name
// server, the reference server and the driver.
TEST_F(DriverLinkE2eTest, SlowNameServerStillBringsTheLinkUp) {
  if (const std::string why = NamespacesRefused(); !why.empty()) GTEST_SKIP() << why;
  {
    std::ofstream conf(driver_.WorkPath("resolv.conf"));
    conf << "nameserver 127.0.0.1\noptions timeout:10 attempts:1\n";
  }
  ini_ = MakeIni(config_);
  ini_.replace(ini_.find("Address=127.0.0.1"), 17, "Address=msgserver.test");
  driver_.WriteIni(ini_);
  const std::string die_with_driver = "/usr/bin/setpriv --pdeathsig KILL ";
  const std::string script =
      "ip link set lo up && mount --bind '" + driver_.WorkPath("resolv.conf") + "' /etc/resolv.conf || exit 90\n" +
      die_with_driver + BuiltProgram("tests/integration/slow-dns") + " 3500 &\n" + die_with_driver +
      MsgServerPath() + " --port " + std::to_string(config_.server_port) + " > '" + driver_.WorkPath("server.txt") +
      "' &\n" + "exec " + BuiltProgram("src/drvlarna") + " --headless\n";
  ASSERT_TRUE(driver_->Start({"/usr/bin/unshare", "-rnm", "/bin/sh", "-c", script},
                             {.work_dir = driver_.work_dir(), .stderr_path = driver_.WorkPath("stderr.txt")}));
  const auto start = SteadyClock::now();
  ASSERT_TRUE(driver_->WaitForText("Соединение установлено.", 20000)) << driver_.Stderr();
  // One lookup of 3.5 s, no failed attempt in between (with a 2 s margin).
  EXPECT_LT(SteadyClock::now() - start, std::chrono::milliseconds(3500 + ServerLinkConnectMarginMs()));
  EXPECT_EQ(DriverSaid("Нет соединения"), 0);
  WriteLines(1, 5, 50);
  EXPECT_TRUE(WaitUntil([&] {
    const std::string text = ReadWholeFile(driver_.WorkPath("server.txt"));
    int events = 0;
    for (auto at = text.find("mtEvent "); at != std::string::npos; at = text.find("mtEvent ", at + 1)) ++events;
    return events >= 5;
  }, 15000));
}

}  // namespace
}  // namespace drv::test
