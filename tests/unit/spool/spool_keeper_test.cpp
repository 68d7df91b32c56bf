/*
 * Drives SpoolKeeper, which takes records through Keep, holds them in memory and writes them to a
 * SpoolFolder in Keep order. Writing happens in rounds the test runs through WriteRound, or on a
 * writer thread started by StartWriter. While the spool refuses writes, held records are offered
 * for sending one at a time and are capped by a hold limit, past which new ones are lost. They may
 * also stay open in a RecordJournal until written or answered. FlushAtStop writes what it can
 * before a deadline and returns how many remain. The injected write can fail like a full disk and
 * moves the fake clock, so time rules trace exactly.
 */
#include "spool/spool_keeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "wire/message_types.h"
#include "support/fake_clock.h"
#include "failing_sync_files.h"
#include "memory_files.h"
#include "support/fakes.h"
#include "support/gate.h"

namespace drv {
namespace {

using Payload = std::vector<uint8_t>;

// Twenty bytes with n copied into the first four in host byte order and zeros after, so NumberOf
// can read the number back from any payload made here.
Payload Numbered(uint32_t n) {
  Payload payload(20, 0);
  std::memcpy(payload.data(), &n, sizeof n);
  return payload;
}

// Reads the first four bytes as a number; the payload must hold at least four bytes, which the
// twenty from Numbered do.
uint32_t NumberOf(const Payload& payload) {
  uint32_t n = 0;
  std::memcpy(&n, payload.data(), sizeof n);
  return n;
}

// rfind starting at position 0 can only match at the very start, so this is a prefix test.
bool StartsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// A real spool folder whose writes can be made to fail as a full disk does.
class SpoolKeeperTest : public ::testing::Test {
 protected:
  // Every disk write passes through this function. It counts the attempt and moves the fake clock
  // on by ms_per_write before anything else, so time passes for failed writes too. With disk_full
  // set it fills the notes as a full-disk failure and returns false without touching the folder;
  // otherwise it writes through the real folder. hold_limit lets a test shrink the in-memory
  // bound.
  SpoolKeeper MakeKeeper(std::size_t hold_limit = SpoolKeeper::kHoldLimit) {
    return SpoolKeeper(clock, reporter, folder,
                       [this](uint32_t type, std::span<const uint8_t> payload, SpoolFolder::WriteNotes& notes) {
                         ++attempts;
                         clock.Advance(ms_per_write);
                         if (disk_full) {
                           // A path in the temporary folder that is never created; the keeper gets
                           // it only as part of the failure notes.
                           notes.path = dir.Path("X.dd8");
                           notes.error = std::strerror(ENOSPC);
                           return false;
                         }
                         return folder.WriteQuietly(type, payload, notes);
                       },
                       hold_limit);
  }

  // The numbers of the spooled payloads, in the order of their names (one millisecond, so
  // each next name is the next free value).
  std::vector<uint32_t> SpooledNumbers() {
    std::vector<uint32_t> numbers;
    // value_or turns "no file left" into an empty path, which ends the loop; each file is removed
    // after reading, so this empties the spool and a second call returns nothing.
    for (std::string path; (path = folder.FindFirstSpoolFile().value_or("")) != "";) {
      numbers.push_back(NumberOf(folder.ReadSpoolFile(path)->payload));
      folder.RemoveSpoolFile(path);
    }
    return numbers;
  }

  // All spool files, in name order.
  std::vector<uint32_t> SpooledInNameOrder() {
    std::vector<uint32_t> numbers;
    // Unlike SpooledNumbers this leaves the files in place, so a test can check the same spool
    // twice; every entry in the folder is read as a spool file.
    for (const std::string& name : dir.Names()) numbers.push_back(NumberOf(folder.ReadSpoolFile(dir.Path(name))->payload));
    return numbers;
  }

  test::FakeClock clock;
  test::TempDir dir;
  test::RecordingReporter reporter;
  // The folder is built from clock, dir and reporter, which are declared above it and so
  // constructed first; moving it above them would hand it unconstructed members. The path gets a
  // trailing slash, and the last argument is a callback the tests ignore.
  SpoolFolder folder{MachineFiles(), clock, dir.Path() + "/", reporter, [](int32_t) {}};
  // Set by a test to make every injected write fail as a full disk until cleared.
  bool disk_full = false;
  // Fake milliseconds added per write attempt; zero keeps time still.
  uint64_t ms_per_write = 0;
  // Counts injected write attempts, failed ones included.
  int attempts = 0;
};

TEST_F(SpoolKeeperTest, KeepOnlyQueuesAndTheWritersRoundWritesInOrder) {
  SpoolKeeper keeper = MakeKeeper();
  for (uint32_t n = 0; n < 3; ++n) keeper.Keep(mtStoredEvent, Numbered(n));
  EXPECT_EQ(attempts, 0) << "the caller of Keep never touches the disk";
  EXPECT_EQ(keeper.HeldCount(), 3u);
  EXPECT_EQ(keeper.SendFromMemoryCount(), 0u) << "waiting for the writer is no refusal";
  // The first round drains all three queued records, so the second finds nothing to write and
  // returns false.
  EXPECT_TRUE(keeper.WriteRound());
  EXPECT_FALSE(keeper.WriteRound());
  EXPECT_EQ(SpooledInNameOrder(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(keeper.SpooledCount(), 3u);
  EXPECT_EQ(keeper.HeldCount(), 0u);
  EXPECT_TRUE(reporter.log_lines.empty());
}

TEST_F(SpoolKeeperTest, CountsEventAndStationLinkRecordsApart) {
  SpoolKeeper keeper = MakeKeeper();
  keeper.Keep(mtStoredEvent, Numbered(0));
  keeper.Keep(mtLinkState, Payload(11, 1));
  keeper.Keep(mtStoredEvent, Numbered(1));
  keeper.WriteRound();
  // A held record counts once it is on disk.
  disk_full = true;
  keeper.Keep(mtStoredEvent, Numbered(2));
  keeper.WriteRound();
  // Record 2 is still held after the failed round, so only the two events already on disk count;
  // the link-state record is counted separately.
  EXPECT_EQ(keeper.SpooledEvents(), 2u);
  disk_full = false;
  keeper.WriteRound();
  EXPECT_EQ(keeper.SpooledEvents(), 3u);
  EXPECT_EQ(keeper.SpooledLinkStates(), 1u);
  // Three events and one link-state record make four.
  EXPECT_EQ(keeper.SpooledCount(), 4u);
}

TEST_F(SpoolKeeperTest, HoldsWhileTheDiskIsFullAndWritesInOrderOnceItTakesFilesAgain) {
  SpoolKeeper keeper = MakeKeeper();
  keeper.Keep(mtStoredEvent, Numbered(0));
  keeper.WriteRound();
  disk_full = true;
  for (uint32_t n = 1; n <= 4; ++n) keeper.Keep(mtStoredEvent, Numbered(n));
  // The first refusal is logged once and recorded once as an exception; the four records stay in
  // memory and count as sendable from memory.
  keeper.WriteRound();
  EXPECT_EQ(keeper.HeldCount(), 4u);
  EXPECT_EQ(keeper.SendFromMemoryCount(), 4u);
  ASSERT_EQ(reporter.log_lines.size(), 1u);
  EXPECT_TRUE(StartsWith(reporter.log_lines[0], "Не удалось записать файл спула: "));
  EXPECT_NE(reporter.log_lines[0].find(std::strerror(ENOSPC)), std::string::npos);
  EXPECT_EQ(reporter.exceptions.size(), 1u);

  // Each retry of a spool that still fails is one probe, and says nothing new.
  const int before = attempts;
  for (int tick = 0; tick < 5; ++tick) keeper.WriteRound();
  // Four held records and five rounds give five attempts, not twenty.
  EXPECT_EQ(attempts - before, 5);
  EXPECT_EQ(reporter.log_lines.size(), 1u);

  // The disk has room again, but a new record still goes behind the held ones.
  disk_full = false;
  keeper.Keep(mtStoredEvent, Numbered(5));
  EXPECT_EQ(keeper.HeldCount(), 5u);
  keeper.WriteRound();
  EXPECT_EQ(keeper.HeldCount(), 0u);
  EXPECT_EQ(SpooledInNameOrder(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(keeper.SpooledCount(), 6u);
  EXPECT_EQ(keeper.LostCount(), 0u);
  ASSERT_EQ(reporter.log_lines.size(), 2u);
  // The recovery line counts the five records that round wrote from memory.
  EXPECT_EQ(reporter.log_lines[1], "Спул снова записывается, из памяти записано файлов: 5");

  // A later hold is announced again.
  disk_full = true;
  keeper.Keep(mtLinkState, Payload(11, 1));
  keeper.WriteRound();
  EXPECT_EQ(reporter.log_lines.size(), 3u);
}

TEST_F(SpoolKeeperTest, PastTheBoundTheNewestIsLostCountedAndReported) {
  SpoolKeeper keeper = MakeKeeper(3);
  disk_full = true;
  keeper.Keep(mtStoredEvent, Numbered(0));
  keeper.WriteRound();
  // With a limit of three, records 0, 1 and 2 fill the hold; records 3, 4 and 5 arrive with it
  // full and are dropped, so the newest are lost and the oldest kept.
  for (uint32_t n = 1; n < 6; ++n) keeper.Keep(mtStoredEvent, Numbered(n));
  EXPECT_EQ(keeper.HeldCount(), 3u);
  EXPECT_EQ(keeper.LostCount(), 3u);
  // The first loss is told at once, the rest of a run at most every ten seconds.
  ASSERT_EQ(reporter.log_lines.size(), 2u);
  EXPECT_EQ(reporter.log_lines[1], "Память записей для спула заполнена, потеряно записей: 1 (всего: 1)");
  keeper.WriteRound();
  EXPECT_EQ(reporter.log_lines.size(), 2u);
  // Only after a full report interval does the next round report the two losses not yet told, with
  // the running total of three.
  clock.Advance(SpoolKeeper::kLossReportIntervalMs);
  keeper.WriteRound();
  ASSERT_EQ(reporter.log_lines.size(), 3u);
  EXPECT_EQ(reporter.log_lines[2], "Память записей для спула заполнена, потеряно записей: 2 (всего: 3)");

  disk_full = false;
  keeper.WriteRound();
  // Only the three kept records reach the disk, and the lost count stays at three.
  EXPECT_EQ(SpooledNumbers().size(), 3u);
  EXPECT_EQ(keeper.LostCount(), 3u);
}

TEST_F(SpoolKeeperTest, LongDrainLeavesTheMainThreadBetweenSlices) {
  SpoolKeeper keeper = MakeKeeper();
  disk_full = true;
  for (uint32_t n = 0; n < 10; ++n) keeper.Keep(mtStoredEvent, Numbered(n));
  // Fails with no time passing, only to put all ten on hold.
  keeper.WriteRound();
  disk_full = false;
  // Each write now costs a quarter of a drain slice, so a round writes four records and stops once
  // a slice has passed: 10 held become 6, then 2, then 0 over three rounds.
  ms_per_write = SpoolKeeper::kDrainSliceMs / 4;
  keeper.WriteRound();
  EXPECT_EQ(keeper.HeldCount(), 6u);
  keeper.WriteRound();
  keeper.WriteRound();
  EXPECT_EQ(keeper.HeldCount(), 0u);
  EXPECT_EQ(SpooledInNameOrder(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// One stop scenario: whether the disk still refuses at the stop, the cost of each write in fake
// milliseconds, the deadline relative to the current fake time, and how many of the four held
// records FlushAtStop should leave unwritten; name becomes the instance's name.
struct StopCase {
  const char* name;
  bool disk_full_at_stop;
  uint64_t ms_per_write;
  uint64_t deadline_in_ms;
  std::size_t left;
};

// Reuses the fixture's folder and injected write, with one StopCase per instance.
class SpoolKeeperStop : public SpoolKeeperTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SpoolKeeperStop, WritesWhatIsHeldWithinTheDeadlineAndReportsTheRest) {
  const StopCase& c = GetParam();
  SpoolKeeper keeper = MakeKeeper();
  disk_full = true;
  for (uint32_t n = 0; n < 4; ++n) keeper.Keep(mtStoredEvent, Numbered(n));
  // Puts records 0 to 3 on hold; the log is then cleared so only what the stop says is checked.
  keeper.WriteRound();
  reporter.log_lines.clear();
  disk_full = c.disk_full_at_stop;
  ms_per_write = c.ms_per_write;

  // FlushAtStop returns the count left unwritten, and those records stay held.
  EXPECT_EQ(keeper.FlushAtStop(clock.MonotonicMs() + c.deadline_in_ms), c.left);
  EXPECT_EQ(keeper.HeldCount(), c.left);
  std::vector<uint32_t> expected;
  // Writing goes from the front of the queue, so the spooled records are the first four minus
  // left, in order.
  for (uint32_t n = 0; n < 4 - c.left; ++n) expected.push_back(n);
  EXPECT_EQ(SpooledInNameOrder(), expected);
  // The stop logs the unwritten count only when some are left.
  const bool told = !reporter.log_lines.empty() &&
                    reporter.log_lines.back() == "При остановке не записано в спул записей: " + std::to_string(c.left);
  EXPECT_EQ(told, c.left > 0);
}

// DeadlineComesFirst: at 100 ms per write and a 150 ms deadline, record 0 ends at 100 ms, still
// before the deadline, so record 1 is written and ends at 200 ms; no more follow, leaving two. A
// full disk or a deadline already reached leaves all four.
INSTANTIATE_TEST_SUITE_P(Stops, SpoolKeeperStop,
                         ::testing::Values(StopCase{"AllWritten", false, 0, 1000, 0},
                                           StopCase{"DeadlineComesFirst", false, 100, 150, 2},
                                           StopCase{"SpoolStillFull", true, 0, 1000, 4},
                                           StopCase{"DeadlinePassedAlready", false, 0, 0, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpoolKeeperTest, HeldRecordsGoFromMemoryOneAtATimeAndLeaveOnlyWhenAnswered) {
  SpoolKeeper keeper = MakeKeeper();
  disk_full = true;
  for (uint32_t n = 0; n < 3; ++n) keeper.Keep(mtStoredEvent, Numbered(n));
  EXPECT_FALSE(keeper.NextToSend(clock.MonotonicMs())) << "not refused yet: the writer has not tried";
  keeper.WriteRound();

  // After a refused round the oldest held record, 0, is offered with its type and an id.
  auto first = keeper.NextToSend(clock.MonotonicMs());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, mtStoredEvent);
  EXPECT_EQ(NumberOf(first->payload), 0u);
  EXPECT_FALSE(keeper.NextToSend(clock.MonotonicMs())) << "one in flight at a time";
  // Waiting exactly kAnswerWaitMs is enough for a re-offer, which keeps the id.
  clock.Advance(SpoolKeeper::kAnswerWaitMs);
  auto again = keeper.NextToSend(clock.MonotonicMs());
  ASSERT_TRUE(again) << "unanswered: it goes again";
  EXPECT_EQ(again->id, first->id);

  // The answer drops record 0 from the hold, so it never reaches the disk.
  keeper.HeldAnswered(first->id);
  EXPECT_EQ(keeper.HeldCount(), 2u);
  keeper.HeldAnswered(first->id);  // a second answer finds nothing
  EXPECT_EQ(keeper.HeldCount(), 2u);

  // Nothing is in flight any more, so record 1 is offered at once.
  auto second = keeper.NextToSend(clock.MonotonicMs());
  ASSERT_TRUE(second);
  EXPECT_EQ(NumberOf(second->payload), 1u);
  keeper.ConnectionStarted();  // its connection ended unanswered: the new one sends it at once
  auto resent = keeper.NextToSend(clock.MonotonicMs());
  ASSERT_TRUE(resent);
  EXPECT_EQ(resent->id, second->id);

  // The disk takes files again while one is on the wire: it is written, and the late answer
  // finds it gone.
  disk_full = false;
  // This round writes records 1 and 2 although 1 is still awaiting an answer, so the late answer
  // changes nothing and nothing is left to offer.
  keeper.WriteRound();
  keeper.HeldAnswered(second->id);
  EXPECT_EQ(keeper.HeldCount(), 0u);
  EXPECT_EQ(SpooledInNameOrder(), (std::vector<uint32_t>{1, 2}));
  EXPECT_FALSE(keeper.NextToSend(clock.MonotonicMs()));
}

TEST_F(SpoolKeeperTest, JournalKeepsHeldRecordsUntilWrittenOrAnswered) {
  test::MemoryFiles disk;
  OperatorNotices notices{[](const std::string&) {}};
  // The journal lives on in-memory files; ASSERT_FALSE on Open expects no error.
  RecordJournal journal(clock, disk, notices, "j");
  ASSERT_FALSE(journal.Open(true));
  SpoolKeeper keeper = MakeKeeper();
  keeper.SetJournal(&journal);

  // Passing the entry from Append ties the journal record to this kept record; OpenCount counts
  // entries not yet released.
  keeper.Keep(mtStoredEvent, Numbered(0), journal.Append(mtEvent, Numbered(0)));
  EXPECT_EQ(journal.OpenCount(), 1u) << "not yet on the spool's disk";
  keeper.WriteRound();
  EXPECT_EQ(journal.OpenCount(), 0u) << "written to the spool: released";
  disk_full = true;
  keeper.Keep(mtStoredEvent, Numbered(1), journal.Append(mtEvent, Numbered(1)));
  keeper.Keep(mtStoredEvent, Numbered(2));  // journaled by the keeper as it is queued
  keeper.WriteRound();
  // Records 1 and 2 are held, each with an open entry.
  EXPECT_EQ(journal.OpenCount(), 2u);

  // The refused round makes record 1 available to send; answering it releases its entry, leaving
  // record 2's.
  keeper.HeldAnswered(keeper.NextToSend(clock.MonotonicMs())->id);
  EXPECT_EQ(journal.OpenCount(), 1u);
  disk_full = false;
  // Writing record 2 to disk releases the last entry.
  keeper.WriteRound();
  EXPECT_EQ(journal.OpenCount(), 0u);
}

TEST_F(SpoolKeeperTest, AJournalEntryIsReleasedOnlyOnceTheFolderHoldingItsFileIsSynced) {
  test::MemoryFiles disk;
  OperatorNotices notices{[](const std::string&) {}};
  RecordJournal journal(clock, disk, notices, "j");
  ASSERT_FALSE(journal.Open(true));
  test::FailingSyncFiles files;
  SpoolFolder synced_folder(files, clock, dir.Path() + "/", reporter, [](int32_t) {});
  // Built without a write function; the spool files still land in the temporary folder, as the
  // check at the end shows.
  SpoolKeeper keeper(clock, reporter, synced_folder);
  keeper.SetJournal(&journal);

  files.failures_left = 3;  // every try of the round's folder sync
  keeper.Keep(mtStoredEvent, Numbered(0));
  keeper.WriteRound();
  EXPECT_EQ(keeper.HeldCount(), 0u) << "the file is written";
  EXPECT_EQ(journal.OpenCount(), 1u) << "its name is not yet safe from a power cut";

  keeper.Keep(mtStoredEvent, Numbered(1));
  // failures_left has reached zero, so this round's sync succeeds.
  keeper.WriteRound();
  EXPECT_EQ(journal.OpenCount(), 0u) << "a later sync covers both";
  EXPECT_EQ(SpooledInNameOrder(), (std::vector<uint32_t>{0, 1}));
}

TEST_F(SpoolKeeperTest, AtStopWhatTheSpoolRefusesGoesToTheFallback) {
  SpoolKeeper keeper = MakeKeeper();
  disk_full = true;
  // The spool refuses all three, so the stop hands them to the fallback.
  for (uint32_t n = 0; n < 3; ++n) keeper.Keep(mtStoredEvent, Numbered(n));
  std::vector<uint32_t> fallback;
  bool fallback_full = false;
  // Takes two records, then reports itself full on every later call.
  const SpoolKeeper::WriteFn write_fallback = [&](uint32_t, std::span<const uint8_t> payload,
                                                  SpoolFolder::WriteNotes& notes) {
    if (fallback_full) {
      notes.error = "full";
      return false;
    }
    fallback.push_back(NumberOf(Payload(payload.begin(), payload.end())));
    fallback_full = fallback.size() == 2;
    return true;
  };
  // Record 2 finds the fallback full and is the one left unwritten; it also counts as lost.
  EXPECT_EQ(keeper.FlushAtStop(clock.MonotonicMs() + 1000, write_fallback), 1u);
  EXPECT_EQ(fallback, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(keeper.LostCount(), 1u);
  EXPECT_EQ(reporter.log_lines.back(), "При остановке не записано в спул записей: 1");
}

TEST_F(SpoolKeeperTest, AtStopOneFailedFallbackWriteCostsNothing) {
  SpoolKeeper keeper = MakeKeeper();
  disk_full = true;
  for (uint32_t n = 0; n < 3; ++n) keeper.Keep(mtStoredEvent, Numbered(n));
  std::vector<uint32_t> fallback;
  int calls = 0;
  // Fails only its second call.
  const SpoolKeeper::WriteFn write_fallback = [&](uint32_t, std::span<const uint8_t> payload,
                                                  SpoolFolder::WriteNotes& notes) {
    if (++calls == 2) {
      notes.error = "I/O error";
      return false;
    }
    fallback.push_back(NumberOf(Payload(payload.begin(), payload.end())));
    return true;
  };
  // The second call, for record 1, fails, yet the fallback ends with 0, 1 and 2 in order: record 1
  // was tried again and written, so nothing is lost.
  EXPECT_EQ(keeper.FlushAtStop(clock.MonotonicMs() + 1000, write_fallback), 0u);
  EXPECT_EQ(fallback, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(keeper.LostCount(), 0u);
}

TEST_F(SpoolKeeperTest, TwoThreadsAtOnceLoseAndDuplicateNothing) {
  // The real folder, no injected failure: the link thread spools what it could not deliver
  // while the main thread spools new events and the writer's thread writes, all within one
  // millisecond of the fake clock.
  SpoolKeeper keeper(clock, reporter, folder);
  // From here the writer thread writes on its own while Keep is called from two other threads.
  keeper.StartWriter();
  constexpr uint32_t kEach = 300;
  // Each thread keeps 300 records from its own range, 0 to 299 and 100000 to 100299, so every
  // number appears once if nothing is lost or doubled.
  const auto spool = [&](uint32_t first) {
    for (uint32_t n = first; n < first + kEach; ++n) keeper.Keep(mtStoredEvent, Numbered(n));
  };
  std::thread main_thread(spool, 0);
  std::thread link_thread(spool, 100000);
  main_thread.join();
  link_thread.join();
  // The stop writes whatever the writer thread had not yet written; zero means all 600 reached the
  // disk.
  EXPECT_EQ(keeper.FlushAtStop(clock.MonotonicMs() + 1000), 0u);

  // A multiset, so a record written twice shows as a count of two instead of hiding as it would in
  // a set.
  std::multiset<uint32_t> seen;
  for (const std::string& name : dir.Names()) {
    // All 600 files are written within one fake millisecond, yet each must land under its own
    // spool name ending in .dd8.
    ASSERT_TRUE(name.ends_with(".dd8")) << name;
    seen.insert(NumberOf(folder.ReadSpoolFile(dir.Path(name))->payload));
  }
  std::multiset<uint32_t> expected;
  for (uint32_t n = 0; n < kEach; ++n) {
    expected.insert(n);
    expected.insert(100000 + n);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(keeper.SpooledCount(), 2 * kEach);
  EXPECT_TRUE(reporter.exceptions.empty());
}

TEST_F(SpoolKeeperTest, AHungSpoolDiskHoldsUpNeitherTheMainThreadNorTheLink) {
  test::Gate hang;  // a spool disk that hangs: every write waits until the test opens it
  SpoolKeeper keeper(clock, reporter, folder,
                     [&](uint32_t type, std::span<const uint8_t> payload, SpoolFolder::WriteNotes& notes) {
                       hang.Pass();
                       return folder.WriteQuietly(type, payload, notes);
                     });
  keeper.StartWriter();
  keeper.Keep(mtStoredEvent, Numbered(0));
  // The writer thread is now blocked inside the write of record 0.
  ASSERT_TRUE(hang.WaitEntered(1)) << "the writer's thread never wrote";

  // The writer is stuck in the disk; everything the main thread and the link thread ask of
  // the keeper still returns (a wait here would hang the test).
  for (uint32_t n = 1; n <= 500; ++n) keeper.Keep(mtStoredEvent, Numbered(n));
  // All 501 count as held, record 0 included while its write hangs.
  EXPECT_EQ(keeper.HeldCount(), 501u);
  EXPECT_EQ(keeper.SendFromMemoryCount(), 0u) << "a slow disk is no refusal: live records are not held behind it";
  // Nothing is offered for sending, because no write has been refused.
  EXPECT_FALSE(keeper.NextToSend(clock.MonotonicMs()));
  // An answer for an arbitrary id and a new connection must both return while the writer is stuck.
  keeper.HeldAnswered(1);
  keeper.ConnectionStarted();

  // The disk comes back: everything is written, in order.
  hang.Open();
  // With the gate open the stop writes all 501 before the deadline.
  EXPECT_EQ(keeper.FlushAtStop(clock.MonotonicMs() + 1000), 0u);
  std::vector<uint32_t> expected;
  for (uint32_t n = 0; n <= 500; ++n) expected.push_back(n);
  EXPECT_EQ(SpooledInNameOrder(), expected);
  EXPECT_TRUE(reporter.exceptions.empty());
}

TEST_F(SpoolKeeperTest, AStopLeavesAWriterStuckInTheDiskAfterItsBoundAndTheJournalKeepsItsRecords) {
  test::MemoryFiles disk;
  OperatorNotices notices{[](const std::string&) {}};
  RecordJournal journal(clock, disk, notices, "j");
  ASSERT_FALSE(journal.Open(true));
  test::Gate hang;  // a spool disk that hangs: every write waits until the test opens it
  SpoolKeeper keeper(clock, reporter, folder,
                     [&](uint32_t type, std::span<const uint8_t> payload, SpoolFolder::WriteNotes& notes) {
                       hang.Pass();
                       return folder.WriteQuietly(type, payload, notes);
                     });
  keeper.SetJournal(&journal);
  keeper.StartWriter();
  // Both records get journal entries as the keeper queues them; the writer hangs writing record 0.
  keeper.Keep(mtStoredEvent, Numbered(0));
  keeper.Keep(mtStoredEvent, Numbered(1));
  ASSERT_TRUE(hang.WaitEntered(1));

  const uint64_t deadline = clock.MonotonicMs() + 1000;
  std::atomic<bool> stopped{false};
  // Starts at 99 so a stop that never set it fails the check.
  std::size_t lost = 99;
  // The stop runs on its own thread because it waits on the fake clock, which only this thread
  // moves.
  std::thread stop([&] {
    lost = keeper.FlushAtStop(deadline);
    stopped = true;
  });
  // Only the fake clock ends the stop's wait: it must run past the deadline and the grace.
  uint64_t advanced = 0;
  // Moves fake time on in 10 ms steps, yielding so the stop thread sees each step, until the stop
  // returns; the cap bounds the loop at a million fake milliseconds.
  while (!stopped && advanced < 1000000) {
    clock.Advance(10);
    advanced += 10;
    std::this_thread::yield();
  }
  stop.join();
  // The stop waited through the deadline and then the grace before giving up on the writer.
  EXPECT_GE(clock.MonotonicMs(), deadline + SpoolKeeper::kStopGraceMs);
  // Nothing counts as lost because the journal still holds both records.
  EXPECT_EQ(lost, 0u) << "both records have their journal entry";
  EXPECT_TRUE(keeper.WriterAbandoned());
  EXPECT_EQ(journal.OpenCount(), 2u);
  ASSERT_FALSE(reporter.log_lines.empty());
  EXPECT_EQ(reporter.log_lines.back(),
            "Спул не отвечает при остановке: записей оставлено в журнале записей: 2, не записано: 0");

  // The disk returns after the stop: the thread left behind ends without touching the journal.
  hang.Open();
  // Real time, up to about 30 seconds in 1 ms sleeps, for the released writer thread to finish its
  // write and end.
  for (int i = 0; i < 30000 && !keeper.WriterEnded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(keeper.WriterEnded());
  // The write that completed after the stop leaves both entries open.
  EXPECT_EQ(journal.OpenCount(), 2u);
}

}  // namespace
}  // namespace drv
