/*
 * Tests how ServerLink picks and resolves the server's host. Name lookups go through a Resolver
 * that the test answers by hand. Each lookup blocks until Give supplies an answer, so a test
 * decides exactly when a lookup ends while the link keeps stepping on a fake clock. Because the
 * link records a lookup's result only after the resolver returns, tests call WaitLookupRecorded
 * before the Step that should see it. Each attempt reads the [ServerHost] settings from `reading`,
 * which tests change between attempts, and TextObserver collects the logged texts without their
 * date-time prefix. The last test checks ReadServerHostSection directly on raw file bytes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "serverlink/link_spool.h"
#include "serverlink/resolver.h"
#include "serverlink/server_link.h"
#include "support/fake_clock.h"
#include "support/scripted_connection.h"
#include "wire/message_types.h"

namespace drv {
namespace {

using test::ScriptedConnection;
using test::ScriptedServer;

constexpr char kConnecting[] = "Соединение...";
constexpr char kConnected[] = "Соединение установлено.";
// Bound for every wait on the lookup thread or the link's own thread; a passing run returns from
// each wait long before it.
constexpr int kPatienceMs = 10000;  // only reached when the link is broken

// LogLine can be called from the link's own thread once Start runs, so both LogLine and Take lock
// the same mutex.
class TextObserver final : public LinkObserver {
 public:
  // Keeps the text after the second space: for "a b rest" the first space is at 1, the next one
  // after it is at 3, and the text kept starts at 4, giving "rest".
  void LogLine(const std::string& line) override {
    std::lock_guard lock(mutex_);
    // Date and time come first, then the text.
    const std::size_t blank = line.find(' ', line.find(' ') + 1);
    texts_.push_back(line.substr(blank + 1));
  }
  void TickServerIndicator(bool) override {}
  // Hands back every text logged since the previous call and leaves the list empty, so each check
  // sees only the lines of the steps it covers.
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(texts_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

// Accepts and drops every spool call; these tests look only at which host is chosen and what is
// logged about it.
class NullSpool final : public LinkSpool {
 public:
  void SpoolUndelivered(uint32_t, std::span<const uint8_t>) override {}
  void SpoolAcknowledged(const std::string&) override {}
  void ReplayAnswered(const std::string&) override {}
  void ReplayInterrupted(const std::string&) override {}
  void ReleaseReplayWait() override {}
};

// A name service the test answers by hand: each lookup waits until the test gives its answer.
class HandResolver final : public Resolver {
 public:
  std::optional<std::string> NumericAddress(const std::string& host) const override {
    if (host.find_first_not_of("0123456789.:") == std::string::npos) return host;
    return std::nullopt;
  }
  // Notes the host and wakes WaitAsked, then blocks with no time limit until Give has queued an
  // answer. Answers are taken first in, first out, and the answered count is raised under the lock
  // before waking WaitAnswered.
  Answer Lookup(const std::string& host) override {
    std::unique_lock lock(mutex_);
    asked_.push_back(host);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !answers_.empty(); });
    Answer answer = answers_.front();
    answers_.erase(answers_.begin());
    ++answered_;
    changed_.notify_all();
    return answer;
  }
  // Queues one answer for the next lookup, or the one already waiting; several answers can be
  // queued ahead of the lookups that take them.
  void Give(Resolver::Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
    changed_.notify_all();
  }
  // True once `count` lookups have returned their answers; false if that has not happened within
  // kPatienceMs.
  bool WaitAnswered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] { return answered_ >= count; });
  }
  // True once `count` lookups have started, meaning each one is blocked in Lookup or past it.
  bool WaitAsked(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] { return asked_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Every host asked for, in order; only its size is read, by WaitAsked.
  std::vector<std::string> asked_;
  std::vector<Resolver::Answer> answers_;
  // Raised after an answer is taken off the queue, so it counts lookups that have returned, not
  // answers given.
  int answered_ = 0;
};

// The IPv6 loopback comes first, so a test that refuses one connect shows the link going on to the
// second address.
const Resolver::Answer kBothAddresses{Resolver::Outcome::kFound, {"::1", "127.0.0.1"}};
const Resolver::Answer kNoSuchName{Resolver::Outcome::kNotFound, {}};

class ServerHostTest : public ::testing::Test {
 protected:
  // The destructor body runs while every member, the link included, still exists, so a lookup that
  // is still blocked can take these answers and return.
  ~ServerHostTest() override {
    // A lookup left waiting must end before the test's resolver state goes.
    resolver->Give(kNoSuchName);
    // An answer nobody takes simply stays queued in answers_ when the resolver goes.
    resolver->Give(kNoSuchName);
  }
  // A lookup thread records its answer just after the resolver returns it.
  void WaitLookupRecorded(int count) {
    ASSERT_TRUE(resolver->WaitAnswered(count));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (link_holder && link.LookupsEnded() < static_cast<uint64_t>(count) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
  }
  // One millisecond past the reconnect interval, so the next Step is allowed to start an attempt.
  void NextAttempt() { clock.Advance(ServerLink::kReconnectIntervalMs + 1); }
  // The drop command is already waiting, so this single Step reads it and ends the connection.
  void Drop() {
    server.SendNow(mtDropLink);
    link.Step();
    ASSERT_FALSE(link.ServerConnected());
  }

  test::FakeClock clock;
  ScriptedServer server;
  TextObserver observer;
  NullSpool spool;
  // The fixture keeps its own reference, so it can still answer a lookup after the link has been
  // destroyed.
  std::shared_ptr<HandResolver> resolver = std::make_shared<HandResolver>();
  // Given to the link by read_server_host_section at each attempt, so assigning it between steps
  // changes the host the next attempt uses. The three flags are section_found, address_found and
  // port_found.
  ServerHostReading reading{true, true, true, ServerHostSettings{"server.example", 12543}};
  int reads = 0;
  // read_server_host is null here, so host settings reach the link only through
  // read_server_host_section.
  std::unique_ptr<ServerLink> link_holder = std::make_unique<ServerLink>(ServerLinkConfig{
      .clock = clock,
      .make_connection = [this] { return std::make_unique<ScriptedConnection>(server); },
      .read_server_host = nullptr,
      .read_server_host_section =
          [this] {
            ++reads;
            return reading;
          },
      .resolver = resolver,
      .com_port = "COM1",
      .port_open = [] { return false; },
      .observer = observer,
      .spool = spool,
  });
  ServerLink& link = *link_holder;
};

TEST_F(ServerHostTest, SlowLookupRunsBesideTheLinkAndEveryAddressIsTried) {
  // Step returns true because starting the lookup counts as work, even though nothing connects
  // yet.
  EXPECT_TRUE(link.Step());  // the attempt starts its lookup and does not wait for it
  EXPECT_FALSE(link.ServerConnected());
  EXPECT_EQ(server.Connects(), 0);
  // One millisecond short of kLookupWaitMs, so the attempt is still waiting for its lookup and
  // this Step has nothing to do.
  clock.Advance(ServerLink::kLookupWaitMs - 1);
  EXPECT_FALSE(link.Step());
  // Set before the answer arrives, so the first address of kBothAddresses is refused and the link
  // has to go on to the second.
  server.RefuseNextConnects(1);  // ::1 refuses, 127.0.0.1 takes it
  resolver->Give(kBothAddresses);
  WaitLookupRecorded(1);
  EXPECT_TRUE(link.Step());
  EXPECT_TRUE(link.ServerConnected());
  // Two connects in total: one to ::1, which is refused, and one to 127.0.0.1.
  EXPECT_EQ(server.Connects(), 2);
  EXPECT_EQ(server.LastHost(), "127.0.0.1");
  EXPECT_EQ(server.LastConnectTimeout(), ServerLink::kConnectTimeoutMs);  // counted from the address in hand
  // A lookup that answers within its wait logs no line of its own.
  EXPECT_EQ(observer.Take(), (std::vector<std::string>{kConnecting, kConnected}));
}

TEST_F(ServerHostTest, LookupSlowerThanItsWaitServesTheNextAttempt) {
  link.Step();
  // The full kLookupWaitMs has passed, so the attempt stops waiting for the lookup and logs why.
  clock.Advance(ServerLink::kLookupWaitMs);
  EXPECT_TRUE(link.Step());  // the attempt gives up; the lookup goes on
  EXPECT_EQ(observer.Take(),
            (std::vector<std::string>{kConnecting, "Адрес сервера «server.example» ещё не найден: служба имён "
                                                   "отвечает медленно, поиск продолжается."}));
  // The lookup ends after its attempt has given up; its answer is kept for the next attempt.
  resolver->Give(Resolver::Answer{Resolver::Outcome::kFound, {"127.0.0.1"}});
  WaitLookupRecorded(1);
  NextAttempt();
  link.Step();  // the answer is in hand: connects at once, a fresh lookup runs beside
  EXPECT_TRUE(link.ServerConnected());
  EXPECT_EQ(server.LastHost(), "127.0.0.1");
  EXPECT_EQ(observer.Take(), (std::vector<std::string>{kConnecting, "Адрес сервера «server.example» найден: 127.0.0.1.",
                                                       kConnected}));
}

TEST_F(ServerHostTest, LastGoodAnswerServesWhileANewLookupFailsOrHangs) {
  link.Step();
  resolver->Give(Resolver::Answer{Resolver::Outcome::kFound, {"10.0.0.7"}});
  WaitLookupRecorded(1);
  // With the answer recorded, this Step connects to 10.0.0.7.
  link.Step();
  ASSERT_TRUE(link.ServerConnected());
  Drop();
  NextAttempt();
  link.Step();  // a refresh starts and hangs; the last good answer is used meanwhile
  EXPECT_TRUE(link.ServerConnected());
  EXPECT_EQ(server.LastHost(), "10.0.0.7");
  // Ends the hanging refresh with a failure; the address that worked before is kept all the same.
  resolver->Give(kNoSuchName);
  WaitLookupRecorded(2);
  Drop();
  // Discards the lines logged so far, so the check below sees only the third attempt's lines.
  observer.Take();
  NextAttempt();
  link.Step();
  EXPECT_TRUE(link.ServerConnected());
  EXPECT_EQ(server.LastHost(), "10.0.0.7");
  EXPECT_EQ(observer.Take(),
            (std::vector<std::string>{kConnecting,
                                      "Адрес сервера «server.example» не удалось найти заново; используется прежний "
                                      "адрес 10.0.0.7.",
                                      kConnected}));
}

// Three attempts, each with its lookup answered "not found". The line giving that reason appears
// after the first attempt only, while each attempt still logs its own connecting line.
TEST_F(ServerHostTest, NameNotFoundIsToldOnceWhileItLasts) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    link.Step();
    resolver->Give(kNoSuchName);
    WaitLookupRecorded(attempt);
    link.Step();
    EXPECT_FALSE(link.ServerConnected());
    NextAttempt();
  }
  EXPECT_EQ(observer.Take(),
            (std::vector<std::string>{kConnecting, "Адрес сервера «server.example» не найден: такого имени нет.",
                                      kConnecting, kConnecting}));
}

TEST_F(ServerHostTest, StopAndDestructionNeverWaitForALookup) {
  // Start runs the link on its own thread; WaitAsked then proves that a lookup is blocked in the
  // resolver.
  link.Start();
  ASSERT_TRUE(resolver->WaitAsked(1));
  const auto start = std::chrono::steady_clock::now();
  link.RequestStop();
  EXPECT_TRUE(link.WaitStopped(kPatienceMs));
  link_holder.reset();  // the lookup thread still waits on the resolver
  // Stopping and destroying the link finished well inside kPatienceMs, so neither of them waited
  // for the blocked lookup.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kPatienceMs));
  resolver->Give(kBothAddresses);
  // With link_holder reset, WaitLookupRecorded waits only for the resolver to return.
  WaitLookupRecorded(1);  // and ends on its own, without its owner
}

// [ServerHost] read at each attempt: a file caught half-written keeps the last good address.
struct HostRow {
  const char* name;
  ServerHostReading reading;
  // Cumulative over all rows, so a row whose count equals the previous row's made no connect.
  int connects;  // after this row's attempt, in all
  std::string host;
  std::vector<std::string> lines;  // besides the attempt's own lines
};

TEST_F(ServerHostTest, HalfWrittenConfigurationKeepsTheLastGoodAddress) {
  const std::string kept =
      "Файл drvlarna.ini не прочитан или в нём нет раздела [ServerHost]; используется прежний адрес сервера "
      "10.1.1.1:4000.";
  const std::string back = "Раздел [ServerHost] файла drvlarna.ini снова прочитан. (повторялось 2 раз)";
  const std::string bad_port = "Нет соединения с сервером: неверный порт 70000 в [ServerHost] файла drvlarna.ini "
                               "(допустимо 1-65535); попытки соединения не выполняются.";
  const std::vector<HostRow> rows = {
      {"Good", {true, true, true, {"10.1.1.1", 4000}}, 1, "10.1.1.1", {}},
      {"FileEmptyOrMissing", {false, false, false, {}}, 2, "10.1.1.1", {kept}},
      {"StillMissingIsNotToldAgain", {false, false, false, {}}, 3, "10.1.1.1", {}},
      {"PortKeyLost", {true, true, false, {"10.1.1.1", 12543}}, 4, "10.1.1.1", {}},
      {"BackWithANewAddress", {true, true, true, {"10.2.2.2", 4000}}, 5, "10.2.2.2", {back}},
      {"PortOutOfRangeMakesNoAttempt", {true, true, true, {"10.2.2.2", 70000}}, 5, "10.2.2.2", {bad_port}},
      {"StillOutOfRange", {true, true, true, {"10.2.2.2", 70000}}, 5, "10.2.2.2", {}},
      {"PortZero", {true, true, true, {"10.2.2.2", 0}}, 5, "10.2.2.2",
       {"Нет соединения с сервером: неверный порт 0 в [ServerHost] файла drvlarna.ini (допустимо 1-65535); попытки "
        "соединения не выполняются."}},
  };
  for (const HostRow& row : rows) {
    SCOPED_TRACE(row.name);
    reading = row.reading;
    // Rows whose port is out of range leave no connection, so the drop is done only when one
    // stands.
    if (link.ServerConnected()) Drop();
    observer.Take();
    NextAttempt();
    link.Step();
    EXPECT_EQ(server.Connects(), row.connects);
    EXPECT_EQ(server.LastHost(), row.host);
    std::vector<std::string> texts = observer.Take();
    // Removes the connect lines, so each row lists only the lines about its host settings.
    std::erase(texts, kConnecting);
    std::erase(texts, kConnected);
    EXPECT_EQ(texts, row.lines);
  }
}

TEST_F(ServerHostTest, WithoutAnyGoodReadingTheDefaultsHold) {
  reading = ServerHostReading{};  // no file at all from the start
  link.Step();
  EXPECT_EQ(server.LastHost(), "127.0.0.1");
  EXPECT_EQ(server.LastPort(), 12543);
}

// Parses raw file bytes. A [ServerHost] header with no keys reports section_found false, and the
// section name matches whatever its case. A missing key takes its default: port 12543, address
// 127.0.0.1. A port read from the file is reported as found without a range check, even 70000 or
// 0.
TEST(ReadServerHostSection, TellsWhatTheFileLacksFromWhatItHolds) {
  struct Row {
    const char* bytes;
    bool section, address, port;
    ServerHostSettings host;
  };
  const Row rows[] = {
      {"", false, false, false, {}},
      {"[main]\r\nSendK8=1\r\n", false, false, false, {}},
      {"[ServerHost]\r\n", false, false, false, {}},
      {"[ServerHost]\r\nAddress=srv\r\n", true, true, false, {"srv", 12543}},
      {"[serverhost]\r\nAddress=srv\r\nPort=70000\r\n", true, true, true, {"srv", 70000}},
      {"[ServerHost]\r\nPort=0\r\n", true, false, true, {"127.0.0.1", 0}},
  };
  for (const Row& row : rows) {
    const ServerHostReading reading = ReadServerHostSection(IniFile::FromBytes(row.bytes));
    EXPECT_EQ(reading.section_found, row.section) << row.bytes;
    EXPECT_EQ(reading.address_found, row.address) << row.bytes;
    EXPECT_EQ(reading.port_found, row.port) << row.bytes;
    EXPECT_EQ(reading.host.Address, row.host.Address) << row.bytes;
    EXPECT_EQ(reading.host.Port, row.host.Port) << row.bytes;
  }
}

}  // namespace
}  // namespace drv
