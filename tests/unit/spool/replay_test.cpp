#include "spool/replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "wire/message_types.h"
#include "support/fake_clock.h"
#include "support/fakes.h"

namespace drv {
namespace {

using Message = test::FakeServerLink::Message;

// A station-link record of its true size, told apart by its first byte.
std::vector<uint8_t> LinkState(uint8_t marker) {
  std::vector<uint8_t> payload(11, 0);
  payload[0] = marker;
  return payload;
}

class SpoolReplayTest : public ::testing::Test {
 protected:
  // Spools a link-state record; successive calls get successive names.
  std::string Spool(uint8_t marker) {
    const auto before = dir.Names();
    EXPECT_TRUE(spool.WriteSpoolFile(mtLinkState, LinkState(marker)));
    clock.Advance(1);
    for (const auto& name : dir.Names()) {
      if (std::find(before.begin(), before.end(), name) == before.end()) return spool.Prefix() + name;
    }
    return {};
  }
  void Tick(int count = 1) {
    for (int i = 0; i < count; ++i) {
      clock.Advance(200);
      replay.Step();
    }
  }
  std::size_t SentCount() const { return link.Messages().size(); }
  void Acknowledge() { replay.SpoolAcknowledged(replay.ReplayPath()); }
  // Plays a server that answers each file as it goes, taking those `acknowledges` accepts.
  // Returns how many messages went in `seconds` of the fake clock.
  std::size_t Serve(int seconds, const std::function<bool(const std::string&)>& acknowledges) {
    const std::size_t before = SentCount();
    std::size_t answered = before;
    for (int ms = 0; ms < seconds * 1000; ms += 200) {
      Tick();
      while (answered < SentCount()) {
        const std::string path = link.Paths()[answered++];
        if (acknowledges(path)) {
          replay.SpoolAcknowledged(path);
        } else {
          replay.ReplayAnswered(path);
        }
      }
    }
    return SentCount() - before;
  }

  test::FakeClock clock;
  test::TempDir dir;
  test::RecordingReporter reporter;
  test::FakeServerLink link;
  SpoolFolder spool{MachineFiles(), clock, dir.Path() + "/", reporter, [](int32_t) {}};
  SpoolReplay replay{clock, spool, &link, true};
};

TEST_F(SpoolReplayTest, SendsTheFileAsStoredAndKeepsIt) {
  const std::string path = Spool(7);
  Tick();
  EXPECT_EQ(link.Messages(), (std::vector<Message>{{mtLinkState, LinkState(7)}}));
  EXPECT_EQ(link.Paths(), (std::vector<std::string>{path}));
  EXPECT_EQ(replay.ReplayPath(), path);
  EXPECT_DOUBLE_EQ(replay.LastReplayTime(), clock.Now());
  EXPECT_TRUE(std::filesystem::exists(path));
}

struct BadFileCase {
  const char* name;
  std::vector<uint8_t> bytes;
};

class SpoolReplayBadFile : public SpoolReplayTest, public ::testing::WithParamInterface<BadFileCase> {};

// Each kind of file that is no record is set aside as .bad, and the good file behind it goes.
TEST_P(SpoolReplayBadFile, IsSetAsideAndTheGoodFileGoes) {
  const std::string bad = spool.Prefix() + "5265C00.dd8";
  test::WriteBytes(bad, GetParam().bytes);
  // Older than the good file, so it comes first however the folder lists them.
  std::filesystem::last_write_time(bad, std::filesystem::last_write_time(bad) - std::chrono::hours(1));
  const std::string good = Spool(9);
  Tick();
  EXPECT_EQ(link.Messages(), (std::vector<Message>{{mtLinkState, LinkState(9)}}));
  EXPECT_EQ(replay.ReplayPath(), good);
  EXPECT_FALSE(std::filesystem::exists(bad));
  EXPECT_TRUE(std::filesystem::exists(bad + ".bad"));
  EXPECT_EQ(replay.SetAsideCount(), 1u);
  EXPECT_EQ(reporter.log_lines.size(), 1u);
}

std::vector<uint8_t> Garbage(std::size_t size) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

std::vector<uint8_t> Record(uint32_t type, std::size_t payload_size) {
  std::vector<uint8_t> bytes{static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8),
                             static_cast<uint8_t>(type >> 16), static_cast<uint8_t>(type >> 24)};
  bytes.resize(4 + payload_size, 0x11);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SpoolReplayBadFile,
    ::testing::Values(BadFileCase{"Empty", {}}, BadFileCase{"ShorterThanItsType", {0x32, 0}},
                      BadFileCase{"TypeOnly", Record(mtStoredEvent, 0)},
                      BadFileCase{"TruncatedEvent", Record(mtStoredEvent, 6)},
                      BadFileCase{"OverlongEvent", Record(mtStoredEvent, 21)},
                      BadFileCase{"LinkStateOfEventSize", Record(mtLinkState, 20)},
                      BadFileCase{"LiveEventType", Record(mtEvent, 20)},
                      BadFileCase{"UnknownType", Record(0x12345678, 20)},
                      BadFileCase{"OneMegabyteOfGarbage", Garbage(1 << 20)}),
    [](const ::testing::TestParamInfo<BadFileCase>& info) { return std::string(info.param.name); });

TEST_F(SpoolReplayTest, FolderNamedLikeASpoolFileIsSkipped) {
  std::filesystem::create_directory(dir.Path("5265C00.dd8"));
  Spool(9);
  Tick();
  EXPECT_EQ(link.Messages(), (std::vector<Message>{{mtLinkState, LinkState(9)}}));
}

struct IdleCase {
  const char* name;
  bool send_k8;
  bool link_exists;
  bool connected;
};

class SpoolReplayIdle : public SpoolReplayTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(SpoolReplayIdle, SendsNothingWithoutAConnectedLink) {
  const IdleCase& c = GetParam();
  Spool(1);
  link.connected = c.connected;
  SpoolReplay idle(clock, spool, c.link_exists ? &link : nullptr, c.send_k8);
  for (int i = 0; i < 30; ++i) {
    clock.Advance(200);
    idle.Step();
  }
  EXPECT_EQ(SentCount(), 0u);
  EXPECT_EQ(idle.ReplayPath(), "");
  EXPECT_EQ(idle.LastReplayTime(), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Links, SpoolReplayIdle,
                         ::testing::Values(IdleCase{"SendK8Off", false, true, true},
                                           IdleCase{"NoLink", true, false, true},
                                           IdleCase{"LinkDown", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpoolReplayTest, UnacknowledgedFileGoesAgainOnlyAfterThreeSeconds) {
  Spool(1);
  Spool(2);
  Tick();
  const std::string first = replay.ReplayPath();
  replay.ReplayWithdrawn(first);  // left the queue unsent: free to go again
  Tick(15);  // 3.0 s after the send: not later than the wait
  EXPECT_EQ(SentCount(), 1u);
  Tick();
  ASSERT_EQ(SentCount(), 2u);
  EXPECT_EQ(link.Messages()[1], link.Messages()[0]);  // one in flight: the same file again
  EXPECT_EQ(replay.ReplayPath(), first);
}

TEST_F(SpoolReplayTest, AcknowledgementDeletesAndSendsTheNextAtOnce) {
  Spool(1);
  Spool(2);
  Tick();
  const std::string first = replay.ReplayPath();
  Acknowledge();  // without waiting for the next tick
  EXPECT_FALSE(std::filesystem::exists(first));
  ASSERT_EQ(SentCount(), 2u);
  EXPECT_NE(replay.ReplayPath(), first);
  EXPECT_NE(link.Messages()[1], link.Messages()[0]);
  EXPECT_DOUBLE_EQ(replay.LastReplayTime(), clock.Now());
}

TEST_F(SpoolReplayTest, AcknowledgementFromTheLinkThreadInsideTheSendStillSendsTheNext) {
  // The link thread may answer before the main thread's step has returned; that must
  // neither deadlock nor leave the next file waiting three seconds.
  std::vector<std::thread> acks;
  link.on_enqueue = [&] {
    if (acks.empty()) acks.emplace_back([this, path = replay.ReplayPath()] { replay.SpoolAcknowledged(path); });
  };
  Spool(1);
  Spool(2);
  Tick();
  for (auto& ack : acks) ack.join();
  Tick();  // the ack's own step found this one running; the next tick sends, not 3 s later
  EXPECT_EQ(SentCount(), 2u);
  EXPECT_EQ(dir.Names().size(), 1u);
}

TEST_F(SpoolReplayTest, AcknowledgementDeletesOnlyTheFileItAnswers) {
  const std::string first = Spool(1);
  Tick();
  const std::string other = spool.Prefix() + "5265C00.dd8";
  test::WriteBytes(other, Record(mtLinkState, 11));
  replay.SpoolAcknowledged(first);
  EXPECT_FALSE(std::filesystem::exists(first));
  ASSERT_EQ(SentCount(), 2u);  // the other file went at once
  const DateTime sent = replay.LastReplayTime();
  clock.Advance(1000);
  replay.SpoolAcknowledged(first);  // a second acknowledgement of a file already gone
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_DOUBLE_EQ(replay.LastReplayTime(), sent);
  EXPECT_EQ(SentCount(), 2u);
}

TEST_F(SpoolReplayTest, RefusedEnqueueLeavesNothingInFlight) {
  Spool(1);
  link.queue_full = true;
  Tick();
  EXPECT_EQ(replay.ReplayPath(), "");
  EXPECT_EQ(replay.LastReplayTime(), 0.0);
  link.queue_full = false;
  Tick();  // no three-second wait for a file that never went
  EXPECT_EQ(SentCount(), 1u);
}

TEST_F(SpoolReplayTest, FileOnWhichConnectionsKeepEndingIsSetAsideAfterThree) {
  const std::string poison = Spool(1);
  Tick();
  replay.ReplayInterrupted(poison);
  replay.ReplayAnswered(poison);  // a refusing reply counts with the connections ended on it
  EXPECT_TRUE(std::filesystem::exists(poison));
  replay.ReplayInterrupted(poison);
  EXPECT_FALSE(std::filesystem::exists(poison));
  EXPECT_TRUE(std::filesystem::exists(poison + ".bad"));
  ASSERT_EQ(reporter.log_lines.size(), 1u);
  EXPECT_NE(reporter.log_lines[0].find(poison + ".bad"), std::string::npos);
  // Set aside, not replayed again.
  Tick(30);
  EXPECT_EQ(SentCount(), 1u);
}

TEST_F(SpoolReplayTest, NewConnectionReleasesTheWait) {
  const std::string path = Spool(1);
  Tick();
  replay.ReplayWithdrawn(path);  // its connection ended before a reply
  replay.ReleaseReplayWait();
  EXPECT_DOUBLE_EQ(replay.LastReplayTime(), clock.Now() - 1.0);
  Tick();
  EXPECT_EQ(SentCount(), 2u);
}

TEST_F(SpoolReplayTest, WallClockSetBackDoesNotStallTheReplay) {
  const std::string path = Spool(1);
  Tick();
  replay.ReplayWithdrawn(path);
  clock.SetWallTime(clock.Now() - 1.0 / 24);
  Tick(16);
  EXPECT_EQ(SentCount(), 2u);
  EXPECT_DOUBLE_EQ(replay.LastReplayTime(), clock.Now());
}

// A file goes again only once its earlier message can no longer be answered on the wire: a
// second copy would earn a second acknowledgement, which might delete a newer file that took
// the same name meanwhile.
struct ResendCase {
  const char* name;
  std::function<void(SpoolReplay&, const std::string&)> outcome;  // what became of the first send
  bool new_connection;                                            // ReleaseReplayWait follows
  std::size_t sent_after_wait;  // messages after 3.2 s more of ticks
};

class SpoolReplayResend : public SpoolReplayTest, public ::testing::WithParamInterface<ResendCase> {};

TEST_P(SpoolReplayResend, OnlyAfterItsEarlierMessageIsSettled) {
  const ResendCase& c = GetParam();
  const std::string path = Spool(1);
  Tick();
  Tick(30);  // six seconds unanswered
  EXPECT_EQ(SentCount(), 1u);
  c.outcome(replay, path);
  if (c.new_connection) replay.ReleaseReplayWait();
  Tick(16);
  EXPECT_EQ(SentCount(), c.sent_after_wait);
  EXPECT_TRUE(std::filesystem::exists(path));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SpoolReplayResend,
    ::testing::Values(
        ResendCase{"StillAwaited", [](SpoolReplay&, const std::string&) {}, false, 1u},
        ResendCase{"StillAwaitedOnANewConnection", [](SpoolReplay&, const std::string&) {}, true, 1u},
        ResendCase{"AnsweredWithoutAcknowledgement",
                   [](SpoolReplay& r, const std::string& p) { r.ReplayAnswered(p); }, false, 2u},
        ResendCase{"ConnectionEndedWhileAwaited",
                   [](SpoolReplay& r, const std::string& p) { r.ReplayInterrupted(p); }, false, 2u},
        ResendCase{"WithdrawnUnsent", [](SpoolReplay& r, const std::string& p) { r.ReplayWithdrawn(p); }, true,
                   2u},
        ResendCase{"AnotherFileWithdrawn",
                   [](SpoolReplay& r, const std::string& p) { r.ReplayWithdrawn(p + ".other"); }, true, 1u}),
    [](const auto& info) { return std::string(info.param.name); });

// Another driver sharing the folder sent the file in flight and deleted it: the replay
// moves on instead of looking for it for ever.
TEST_F(SpoolReplayTest, FileInFlightDeletedElsewhereIsNotWaitedFor) {
  const std::string first = Spool(1);
  Tick();
  ASSERT_EQ(replay.ReplayPath(), first);
  replay.ReplayWithdrawn(first);
  std::filesystem::remove(first);
  const std::string second = Spool(2);
  Tick(16);
  EXPECT_EQ(replay.ReplayPath(), second);
  EXPECT_EQ(link.Messages().back(), (Message{mtLinkState, LinkState(2)}));
}

TEST_F(SpoolReplayTest, UnreadableFileIsSetAsideAndTheNextGoes) {
  test::WriteBytes(dir.Path("5265C00.dd8"), {0x32, 0});
  Spool(9);
  // The listing order is the folder's: either file may come first.
  Tick();
  Acknowledge();
  Tick(2);
  EXPECT_EQ(link.Messages(), (std::vector<Message>{{mtLinkState, LinkState(9)}}));
  EXPECT_TRUE(std::filesystem::exists(dir.Path("5265C00.dd8.bad")));
}

TEST_F(SpoolReplayTest, DrainsTheWholeSpoolOneAckAtATime) {
  for (uint8_t i = 0; i < 5; ++i) Spool(i);
  Tick();
  for (int i = 0; i < 5; ++i) Acknowledge();
  EXPECT_EQ(SentCount(), 5u);
  EXPECT_TRUE(dir.Names().empty());
}

TEST_F(SpoolReplayTest, RefusedFileGoesBehindTheOthers) {
  const std::string refused = Spool(1);
  Spool(2);
  Spool(3);
  Tick();
  ASSERT_EQ(replay.ReplayPath(), refused) << "oldest first";
  replay.ReplayAnswered(refused);  // a reply that is no acknowledgement
  Tick();
  Acknowledge();
  Acknowledge();
  Tick();
  const auto messages = link.Messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1].payload, LinkState(2));
  EXPECT_EQ(messages[2].payload, LinkState(3));
  EXPECT_EQ(messages[3].payload, LinkState(1)) << "its turn comes after the others";
}

// A server that refuses every file proves nothing against any of them: none is set aside,
// each goes again after the 3-second wait, and all are delivered once it takes them.
TEST_F(SpoolReplayTest, ServerRefusingEveryFileSetsNoneAside) {
  const std::vector<std::string> files{Spool(1), Spool(2), Spool(3)};
  const std::size_t sent = Serve(60, [](const std::string&) { return false; });
  EXPECT_EQ(replay.SetAsideCount(), 0u);
  EXPECT_TRUE(reporter.log_lines.empty());
  for (const auto& path : files) EXPECT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_GE(sent, 15u) << "every file keeps going";
  EXPECT_LE(sent, 2u + 60 / 3) << "at the resend pace, not as fast as the server answers";
  Serve(10, [](const std::string&) { return true; });
  EXPECT_TRUE(dir.Names().empty());
}

// One file the server refuses while it acknowledges others is set aside after three
// refusals, and every other file is delivered.
TEST_F(SpoolReplayTest, FileRefusedAmongAcknowledgedOnesIsSetAsideAfterThree) {
  const std::string refused = Spool(1);
  for (uint8_t marker = 2; marker < 5; ++marker) Spool(marker);
  int refusals = 0;
  uint8_t next_marker = 5;
  Serve(30, [&](const std::string& path) {
    if (path != refused) return true;
    ++refusals;
    Spool(next_marker++);  // more traffic, so that acknowledgements come between its refusals
    return false;
  });
  EXPECT_EQ(refusals, SpoolReplay::kRefusalLimit);
  EXPECT_FALSE(std::filesystem::exists(refused));
  EXPECT_TRUE(std::filesystem::exists(refused + ".bad"));
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{std::filesystem::path(refused).filename().string() + ".bad"}));
  EXPECT_EQ(replay.SetAsideCount(), 1u);
}

TEST_F(SpoolReplayTest, GoodFilesGoOldestFirst) {
  // Names that sort against their age: the modification time decides.
  for (const uint8_t marker : {3, 1, 2}) {
    const std::string path = spool.Prefix() + std::string(1, static_cast<char>('A' + marker)) + "0000000.dd8";
    test::WriteBytes(path, Record(mtLinkState, 11));
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() -
                                               std::chrono::hours(10 - marker));
  }
  Tick();
  for (int i = 0; i < 3; ++i) Acknowledge();
  std::vector<std::string> order;
  for (const auto& path : link.Paths()) order.push_back(std::filesystem::path(path).filename().string());
  EXPECT_EQ(order, (std::vector<std::string>{"B0000000.dd8", "C0000000.dd8", "D0000000.dd8"}));
}

}  // namespace
}  // namespace drv
