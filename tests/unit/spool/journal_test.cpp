/*
 * Exercises RecordJournal against MemoryFiles, where Crash keeps only what a sync made durable. A
 * record passes through Append, which returns its sequence number, then a WriteRound that writes
 * and syncs it, WaitDurable up to a deadline, and finally Release. ReadUnreleased reads the file
 * back as a later run would. The tests cover failed folder syncs, torn writes, late emptying, kept
 * files, compaction, sequences across runs and a writer thread.
 */
#include "spool/journal.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "memory_files.h"
#include "support/fake_clock.h"
#include "wire/message_types.h"

namespace drv {
namespace {

using Payload = std::vector<uint8_t>;

// Fills the payload with n so that each record's bytes tell it apart; 20 bytes unless asked
// otherwise.
Payload Numbered(uint8_t n, std::size_t size = 20) { return Payload(size, n); }

class JournalTest : public ::testing::Test {
 protected:
  // Reads the journal file straight from the disk through the static reader, as a restart would,
  // and expects it to report no error.
  std::vector<RecordJournal::Entry> Unreleased() {
    std::vector<RecordJournal::Entry> entries;
    EXPECT_FALSE(RecordJournal::ReadUnreleased(disk, kPath, entries));
    return entries;
  }
  std::vector<uint64_t> UnreleasedSeqs() {
    std::vector<uint64_t> seqs;
    for (const auto& entry : Unreleased()) seqs.push_back(entry.seq);
    return seqs;
  }

  static constexpr const char kPath[] = "records1.journal";
  test::FakeClock clock;
  test::MemoryFiles disk;
  std::vector<std::string> lines;
  OperatorNotices notices{[this](const std::string& text) { lines.push_back(text); }};
  RecordJournal journal{clock, disk, notices, kPath};
};

TEST_F(JournalTest, RecordIsDurableOnlyAfterTheRoundThatSyncsIt) {
  ASSERT_FALSE(journal.Open(true));
  const uint64_t seq = journal.Append(mtEvent, Numbered(7));
  ASSERT_NE(seq, 0u);
  // Before any round nothing has been written, so a wait whose deadline is already now returns
  // false at once.
  EXPECT_FALSE(journal.WaitDurable(seq, clock.MonotonicMs()));
  EXPECT_TRUE(Unreleased().empty());

  EXPECT_TRUE(journal.WriteRound());
  EXPECT_TRUE(journal.WaitDurable(seq, clock.MonotonicMs()));
  EXPECT_EQ(disk.syncs, 1);
  const auto entries = Unreleased();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, mtEvent);
  EXPECT_EQ(entries[0].payload, Numbered(7));
  EXPECT_FALSE(journal.WriteRound()) << "nothing new to write";
}

TEST_F(JournalTest, OpenedFileCountsDurableOnlyOnceItsFolderIsSynced) {
  ASSERT_FALSE(journal.Open(true));
  // The failed folder sync is tried again on the next round, and WaitDurable stays false until one
  // has succeeded.
  disk.folder_sync_error = std::make_error_code(std::errc::io_error);
  const uint64_t first = journal.Append(mtEvent, Numbered(1));
  journal.WriteRound();
  EXPECT_FALSE(journal.WaitDurable(first, clock.MonotonicMs())) << "a power cut could take the file's name";

  disk.folder_sync_error = {};
  const uint64_t second = journal.Append(mtEvent, Numbered(2));
  journal.WriteRound();
  EXPECT_TRUE(journal.WaitDurable(second, clock.MonotonicMs()));
  EXPECT_EQ(disk.folder_syncs, 1);
  journal.Append(mtEvent, Numbered(3));
  journal.WriteRound();
  EXPECT_EQ(disk.folder_syncs, 1) << "once per opening";
}

TEST_F(JournalTest, ReleasedRecordsAreNotRecovered) {
  ASSERT_FALSE(journal.Open(true));
  const uint64_t first = journal.Append(mtEvent, Numbered(1));
  const uint64_t second = journal.Append(mtLinkState, Numbered(2, 11));
  const uint64_t third = journal.Append(mtEvent, Numbered(3));
  journal.WriteRound();
  journal.Release(second);
  journal.WriteRound();
  EXPECT_EQ(disk.syncs, 1) << "releases need no sync of their own";
  EXPECT_EQ(UnreleasedSeqs(), (std::vector<uint64_t>{first, third}));
  // OpenCount counts appended records not yet released: three, minus the released second.
  EXPECT_EQ(journal.OpenCount(), 2u);
  EXPECT_EQ(Unreleased()[1].payload, Numbered(3));
}

TEST_F(JournalTest, CrashKeepsWhatWasSyncedAndLosesOnlyTheUnsyncedTail) {
  ASSERT_FALSE(journal.Open(true));
  for (uint8_t n = 1; n <= 3; ++n) journal.Append(mtEvent, Numbered(n));
  journal.WriteRound();
  journal.Append(mtEvent, Numbered(4));  // never synced
  // The fourth record was only appended, never written, so Crash finds nothing of it; sequence
  // numbers start at 1.
  disk.Crash();
  EXPECT_EQ(UnreleasedSeqs(), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(JournalTest, FailedWriteIsToldOnceAndItsEntriesAreWrittenOnceTheDiskTakesThem) {
  ASSERT_FALSE(journal.Open(true));
  const uint64_t before = journal.Append(mtEvent, Numbered(1));
  journal.WriteRound();

  // While write_error is set, every write lands half its bytes and fails, and Sync fails too. Both
  // rounds fail, both records stay off disk, and only one notice is given for the whole spell.
  disk.write_error = std::make_error_code(std::errc::file_too_large);
  const uint64_t failed = journal.Append(mtEvent, Numbered(2));
  journal.WriteRound();
  const uint64_t failed_again = journal.Append(mtEvent, Numbered(3));
  journal.WriteRound();
  EXPECT_FALSE(journal.WaitDurable(failed, clock.MonotonicMs())) << "decided without waiting, and not on disk";
  EXPECT_EQ(journal.FailedRounds(), 2u);
  EXPECT_EQ(journal.NotOnDiskCount(), 2u);
  ASSERT_EQ(lines.size(), 1u);

  disk.write_error = {};
  const uint64_t after = journal.Append(mtEvent, Numbered(4));
  journal.WriteRound();
  EXPECT_TRUE(journal.WaitDurable(after, clock.MonotonicMs()));
  EXPECT_EQ(journal.NotOnDiskCount(), 0u);
  ASSERT_EQ(lines.size(), 2u) << "one line when it ends";
  // The torn half-entries of the failed rounds are stepped over; their records were written
  // again with the next round.
  EXPECT_EQ(UnreleasedSeqs(), (std::vector<uint64_t>{before, failed, failed_again, after}));
  EXPECT_EQ(Unreleased()[2].payload, Numbered(3));
}

TEST_F(JournalTest, FailedWriteAfterALateFirstOpeningKeepsWhatTheFileHolds) {
  // Emptying the file at start failed; the writer's first round did it.
  disk.truncate_error = std::make_error_code(std::errc::permission_denied);
  ASSERT_TRUE(journal.Open(true));
  disk.truncate_error = {};
  const uint64_t first = journal.Append(mtEvent, Numbered(1));
  journal.WriteRound();
  ASSERT_TRUE(journal.WaitDurable(first, clock.MonotonicMs()));

  // MemoryFiles fails OpenAppend as well as writes while write_error is set, so this round cannot
  // touch the file at all.
  disk.write_error = std::make_error_code(std::errc::no_space_on_device);
  const uint64_t second = journal.Append(mtEvent, Numbered(2));
  journal.WriteRound();
  disk.write_error = {};
  const uint64_t third = journal.Append(mtEvent, Numbered(3));
  journal.WriteRound();
  EXPECT_EQ(UnreleasedSeqs(), (std::vector<uint64_t>{first, second, third})) << "reopened to append, not emptied again";
}

TEST_F(JournalTest, FileKeptToAppendToIsMadeDurableAsItStands) {
  // An earlier run's entries that only reached the system's cache, as a kill leaves them.
  {
    RecordJournal earlier{clock, disk, notices, kPath};
    ASSERT_FALSE(earlier.Open(true));
    earlier.Append(mtEvent, Numbered(1));
    earlier.WriteRound();
  }
  // Setting durable to 0 keeps the bytes but only as if they sat in the system's cache.
  // Open(false) keeps the file instead of emptying it and has to sync it, or Crash would wipe the
  // entry.
  disk.files[kPath].durable = 0;
  ASSERT_FALSE(journal.Open(false));
  disk.Crash();
  EXPECT_EQ(UnreleasedSeqs(), (std::vector<uint64_t>{1}));

  disk.files[kPath].durable = 0;
  // The static SyncExisting gives the same result for a file without opening a journal on it.
  ASSERT_FALSE(RecordJournal::SyncExisting(disk, kPath));
  disk.Crash();
  EXPECT_EQ(UnreleasedSeqs(), (std::vector<uint64_t>{1}));
}

TEST_F(JournalTest, FileStartsAfreshOnceEverythingInItIsReleased) {
  ASSERT_FALSE(journal.Open(true));
  // With kCompactBytes / kEntrySize / 2 + 2 appends, the file is at or past kCompactBytes after
  // the releases. It is still kept while one record is open, and emptied only once every record is
  // released.
  const std::size_t count = RecordJournal::kCompactBytes / RecordJournal::kEntrySize / 2 + 2;
  std::vector<uint64_t> seqs;
  for (std::size_t i = 0; i < count; ++i) seqs.push_back(journal.Append(mtEvent, Numbered(1)));
  journal.WriteRound();
  for (std::size_t i = 0; i + 1 < count; ++i) journal.Release(seqs[i]);
  journal.WriteRound();
  EXPECT_GE(disk.files[kPath].bytes.size(), RecordJournal::kCompactBytes) << "one record still open";

  journal.Release(seqs.back());
  journal.WriteRound();
  EXPECT_TRUE(disk.files[kPath].bytes.empty());
  const uint64_t next = journal.Append(mtEvent, Numbered(9));
  journal.WriteRound();
  EXPECT_EQ(UnreleasedSeqs(), (std::vector<uint64_t>{next}));
}

TEST_F(JournalTest, AppendingContinuesAfterTheSequenceOfAnEarlierRun) {
  ASSERT_FALSE(journal.Open(true));
  journal.Append(mtEvent, Numbered(1));
  journal.Append(mtEvent, Numbered(2));
  journal.WriteRound();
  disk.Crash();

  // The fifth argument is the first sequence number for this run, set one past the highest left
  // unreleased, so the next Append gets 3.
  RecordJournal next_run(clock, disk, notices, kPath, UnreleasedSeqs().back() + 1);
  ASSERT_FALSE(next_run.Open(false));
  const uint64_t seq = next_run.Append(mtEvent, Numbered(3));
  EXPECT_EQ(seq, 3u);
  next_run.Release(1);  // not this run's: ignored
  next_run.WriteRound();
  EXPECT_EQ(UnreleasedSeqs(), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(JournalTest, OverlongPayloadIsNotJournaled) {
  // Append returns 0 for a payload one byte over kMaxPayload, which tells the caller nothing was
  // journaled.
  EXPECT_EQ(journal.Append(mtEvent, Payload(RecordJournal::kMaxPayload + 1, 0)), 0u);
}

TEST_F(JournalTest, LinkWaitsForTheWriterThreadNotTheIntake) {
  ASSERT_FALSE(journal.Open(true));
  // With the writer thread running, rounds happen without the test calling WriteRound. The waiting
  // thread sees the last of 50 records durable before its 60-second deadline. StopWriter ends the
  // thread before the file is read.
  journal.StartWriter();
  std::vector<uint64_t> seqs;
  for (uint8_t n = 0; n < 50; ++n) seqs.push_back(journal.Append(mtEvent, Numbered(n)));
  bool durable = false;
  std::thread link([&] { durable = journal.WaitDurable(seqs.back(), clock.MonotonicMs() + 60000); });
  link.join();
  EXPECT_TRUE(durable);
  journal.StopWriter();
  EXPECT_EQ(Unreleased().size(), 50u);
}

TEST_F(JournalTest, WaitEndsAtItsDeadlineWhenTheDiskHangs) {
  ASSERT_FALSE(journal.Open(true));
  const uint64_t seq = journal.Append(mtEvent, Numbered(1));
  bool durable = true;
  const uint64_t deadline = clock.MonotonicMs() + 2000;
  std::thread link([&] { durable = journal.WaitDurable(seq, deadline); });
  // Advancing the clock to the deadline is what ends the wait, since no round ever runs here.
  clock.Advance(2000);
  link.join();
  EXPECT_FALSE(durable);
}

}  // namespace
}  // namespace drv
