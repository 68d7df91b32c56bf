#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/reporting.h"
#include "spool/journal.h"
#include "spool/spool_files.h"

namespace drv {

// The one door through which records go to disk, from the main thread and the link thread
// alike. Keep() never touches the disk: it queues the record, and the spool's writer (its
// own thread, or a host that steps WriteRound()) writes the files, so a spool disk that is
// slow, hung or refusing slows only the writer, never the port nor the link. A record is
// released in the journal only once its file and the folder's new name are synced.
//
// A record the spool cannot take (full disk, no permission, no folder) is held in memory and
// written, in order, once the spool takes files again; a new record never overtakes a held
// one. Held records stay the driver's: while the spool refuses and a connection stands they
// are sent from memory, one at a time, and leave memory when written or answered. Records
// waiting in memory are also kept in the journal, when there is one and it takes them.
class SpoolKeeper {
 public:
  // Writes one spool file; false with notes.error set when it could not.
  using WriteFn = std::function<bool(uint32_t type, std::span<const uint8_t> payload, SpoolFolder::WriteNotes& notes)>;

  static constexpr std::size_t kHoldLimit = 100000;
  // A round writes for at most this long, so that a host stepping the writer on its main
  // thread keeps serving the port while a long hold drains.
  static constexpr uint64_t kDrainSliceMs = 100;
  // Files written between two syncs of the folder.
  static constexpr std::size_t kFilesPerSync = 64;
  // A spool that refuses is tried again this often by the writer's thread.
  static constexpr uint64_t kRetryIntervalMs = 200;
  // Losses past the bound are told at most this often.
  static constexpr uint64_t kLossReportIntervalMs = 10000;
  // Tries of each held record's write to the fallback folder at a stop.
  static constexpr int kStopWriteAttempts = 5;
  // A record sent from memory goes again when no answer has come within this.
  static constexpr uint64_t kAnswerWaitMs = 3000;
  // How long a stop waits past its deadline for a writer's thread stuck in a write.
  static constexpr uint64_t kStopGraceMs = 2000;

  // `write` replaces the folder's own write (tests inject failures through it).
  SpoolKeeper(const Clock& clock, Reporter& reporter, SpoolFolder& folder, WriteFn write = {},
              std::size_t hold_limit = kHoldLimit);
  ~SpoolKeeper();
  SpoolKeeper(const SpoolKeeper&) = delete;
  SpoolKeeper& operator=(const SpoolKeeper&) = delete;

  struct HeldRecord {
    uint64_t id = 0;
    uint32_t type = 0;
    std::vector<uint8_t> payload;
  };

  // Records written to disk, held or sent from memory are released in `journal`; records
  // that come without a journal entry get one.
  void SetJournal(RecordJournal* journal) { journal_ = journal; }

  // Queues the record for the writer, behind those already waiting. `journal_seq` is the
  // record's journal entry, released once the spool file is written. Never waits for a disk.
  void Keep(uint32_t type, std::span<const uint8_t> payload, uint64_t journal_seq = 0);

  // Work the writer does before its first record (making the spool folder ready, moving
  // what earlier runs left into it): the start of the process never waits for the spool's
  // disk. Set before the writer runs.
  void SetFirstJob(std::function<void()> job) { first_job_ = std::move(job); }
  // The first job has run (or there was none).
  bool FirstJobDone() const { return first_job_done_.load(); }

  // Runs the writer on its own thread; without it the host calls WriteRound().
  void StartWriter();
  // One round of the writer, on the caller's thread: writes waiting records in order as far
  // as the spool takes them, for at most kDrainSliceMs. While the spool still refuses this
  // costs one write attempt. False when nothing was waiting.
  bool WriteRound();
  // Writes everything waiting on the caller's thread until the spool refuses (start-up,
  // before the writer runs). True when nothing is left in memory.
  bool WriteAllNow();

  // The oldest held record, to be sent from memory, unless one sent is still unanswered
  // and its answer is not overdue (monotonic `now_ms`), or the spool takes files.
  std::optional<HeldRecord> NextToSend(uint64_t now_ms);
  // A valid reply to the held record `id` was read: it leaves memory.
  void HeldAnswered(uint64_t id);
  // A new connection: nothing sent from memory is awaited any longer.
  void ConnectionStarted();
  // Writes what is waiting until the spool refuses or, while records are held, the monotonic
  // clock reaches `deadline_ms`; what is left goes through `fallback` (another folder) when given. Reports
  // and returns the count left in memory, counted as lost. With the writer's thread the
  // writing runs there: a thread stuck in a write is waited for only kStopGraceMs past the
  // deadline; what it has not written then stays in the journal, the rest is counted lost.
  std::size_t FlushAtStop(uint64_t deadline_ms, const WriteFn& fallback = {});
  // The writer's thread was left stuck in a write at the stop: it still uses this keeper
  // and its folder, which must then outlive the process's end.
  bool WriterAbandoned() const { return abandoned_.load(); }
  // The writer's thread has ended after a stop, also one it was abandoned by.
  bool WriterEnded() const { return writer_ended_.load(); }

  // Records in memory, not yet on disk: waiting for the writer or held.
  std::size_t HeldCount() const { return held_count_.load(); }
  // Records held while the spool refuses them: the only copy the server can get now. They
  // go to the server from memory, before spool files and new records.
  std::size_t SendFromMemoryCount() const { return refusing_.load() ? held_count_.load() : 0; }
  // Journal entries kept open for files written whose folder sync has not yet succeeded.
  std::size_t UnsyncedCount() const {
    std::lock_guard lock(mutex_);
    return unsynced_seqs_.size();
  }
  uint64_t LostCount() const { return lost_.load(); }
  // Records written to disk since start: all of them, the event records among them, and
  // the station-link records among them.
  uint64_t SpooledCount() const { return spooled_.load(); }
  uint64_t SpooledEvents() const { return spooled_events_.load(); }
  uint64_t SpooledLinkStates() const { return spooled_link_states_.load(); }

 private:
  struct Record {
    uint32_t type = 0;
    std::vector<uint8_t> payload;
    uint64_t id = 0;
    uint64_t journal_seq = 0;
  };
  // Lines gathered under the lock and told after it.
  struct Lines {
    std::vector<std::string> operator_lines;
    std::vector<std::string> exceptions;
  };

  // Writes from the front of the queue until a write fails, the queue is empty or the
  // monotonic clock reaches `until_ms`. Only one writer runs at a time. True when the spool
  // took every record it was given.
  bool WriteFront(uint64_t until_ms, Lines& lines);
  bool WriteOne(const WriteFn& write, const Record& record, SpoolFolder::WriteNotes& notes);
  // The stop's writing, on the thread that runs the writer.
  std::size_t FlushWithin(uint64_t deadline_ms, const WriteFn& fallback);
  void RunWriter();
  void RunFirstJob();
  void NoteLossesLocked(bool force, Lines& lines);
  void Tell(const Lines& lines);

  const Clock& clock_;
  Reporter& reporter_;
  SpoolFolder& folder_;
  WriteFn write_;
  const std::size_t hold_limit_;
  RecordJournal* journal_ = nullptr;

  // Held across the disk by whichever thread writes; the main thread never takes it while
  // the writer's thread runs.
  std::mutex write_mutex_;
  // Never held across I/O.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Record> queue_;
  // Journal entries of files written whose folder sync failed: released after a later sync.
  std::vector<uint64_t> unsynced_seqs_;
  uint64_t next_id_ = 1;
  uint64_t in_flight_id_ = 0;
  uint64_t in_flight_since_ms_ = 0;
  uint64_t retry_at_ms_ = 0;
  bool holding_ = false;            // a run of holding: from a refused write until memory is empty
  uint64_t written_from_hold_ = 0;  // in the current run of holding
  uint64_t sent_from_hold_ = 0;     // answered from memory, in the current run
  uint64_t unreported_lost_ = 0;
  uint64_t last_loss_report_ms_ = 0;
  bool loss_reported_ = false;

  // The writer's thread and its stop.
  std::thread writer_;
  bool stop_requested_ = false;
  bool quit_ = false;  // ends the thread without writing (destruction without a stop)
  uint64_t stop_deadline_ms_ = 0;
  WriteFn stop_fallback_;
  std::optional<std::size_t> stop_left_;

  std::function<void()> first_job_;  // taken by the one writer, under write_mutex_
  std::atomic<bool> first_job_done_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> writer_ended_{false};
  std::atomic<uint64_t> lost_{0};
  std::atomic<std::size_t> held_count_{0};
  std::atomic<uint64_t> spooled_{0};
  std::atomic<uint64_t> spooled_events_{0};
  std::atomic<uint64_t> spooled_link_states_{0};
};

}  // namespace drv
