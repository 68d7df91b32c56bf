#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/reporting.h"
#include "spool/journal.h"
#include "spool/spool_files.h"

namespace drv {

// The one door through which records go to disk, from the main thread and the link thread
// alike. A record the spool cannot take (full disk, no permission, no folder) is held in
// memory and written, in order, once the spool takes files again; a new record never
// overtakes a held one. Held records stay the driver's: while a connection stands they are
// sent from memory, one at a time, and leave memory when written or answered. A held record
// is also kept in the journal, when there is one and it takes it.
class SpoolKeeper {
 public:
  // Writes one spool file; false with notes.error set when it could not.
  using WriteFn = std::function<bool(uint32_t type, std::span<const uint8_t> payload, SpoolFolder::WriteNotes& notes)>;

  static constexpr std::size_t kHoldLimit = 100000;
  // A retry that works writes held files for at most this long per call, so that the main
  // thread keeps serving the port while a long hold drains.
  static constexpr uint64_t kDrainSliceMs = 100;
  // Losses past the bound are told at most this often.
  static constexpr uint64_t kLossReportIntervalMs = 10000;
  // Tries of each held record's write to the fallback folder at a stop.
  static constexpr int kStopWriteAttempts = 5;
  // A record sent from memory goes again when no answer has come within this.
  static constexpr uint64_t kAnswerWaitMs = 3000;

  // `write` replaces the folder's own write (tests inject failures through it).
  SpoolKeeper(const Clock& clock, Reporter& reporter, SpoolFolder& folder, WriteFn write = {},
              std::size_t hold_limit = kHoldLimit);
  SpoolKeeper(const SpoolKeeper&) = delete;
  SpoolKeeper& operator=(const SpoolKeeper&) = delete;

  struct HeldRecord {
    uint64_t id = 0;
    uint32_t type = 0;
    std::vector<uint8_t> payload;
  };

  // Records written to disk, held or sent from memory are released in `journal`.
  void SetJournal(RecordJournal* journal) { journal_ = journal; }

  // Writes one spool file now, or holds the record behind those already held. `journal_seq`
  // is the record's journal entry, released once the spool file is written.
  void Keep(uint32_t type, std::span<const uint8_t> payload, uint64_t journal_seq = 0);
  // The oldest held record, to be sent from memory, unless one sent is still unanswered
  // and its answer is not overdue (monotonic `now_ms`), or a write holds the keeper now.
  std::optional<HeldRecord> NextToSend(uint64_t now_ms);
  // A valid reply to the held record `id` was read: it leaves memory.
  void HeldAnswered(uint64_t id);
  // A new connection: nothing sent from memory is awaited any longer.
  void ConnectionStarted();
  // Writes held records in order as far as the spool takes them. While it still fails this
  // costs one write attempt.
  void RetryHeld();
  // Writes what is held until the spool refuses or the monotonic clock reaches `deadline_ms`;
  // what is left goes through `fallback` (another folder) when given. Reports and returns
  // the count left in memory, counted as lost.
  std::size_t FlushAtStop(uint64_t deadline_ms, const WriteFn& fallback = {});

  // Without the lock: the main thread asks while a write may hold it.
  std::size_t HeldCount() const { return held_count_.load(); }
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
  // Lines gathered under the lock and told after it: the reporter may wait for the main
  // thread, which may be waiting for this lock.
  struct Lines {
    std::vector<std::string> operator_lines;
    std::vector<std::string> exceptions;
  };

  bool WriteLocked(const Record& record, Lines& lines);
  void HoldLocked(Record record);
  // Writes from the front of the hold until a write fails, the hold is empty or the
  // monotonic clock reaches `until_ms`. Locked.
  void DrainLocked(uint64_t until_ms, Lines& lines);
  void NoteLossesLocked(bool force, Lines& lines);
  void Tell(const Lines& lines);

  const Clock& clock_;
  Reporter& reporter_;
  SpoolFolder& folder_;
  WriteFn write_;
  const std::size_t hold_limit_;

  mutable std::mutex mutex_;
  std::deque<Record> held_;
  RecordJournal* journal_ = nullptr;
  uint64_t next_id_ = 1;
  uint64_t in_flight_id_ = 0;
  uint64_t in_flight_since_ms_ = 0;
  uint64_t written_from_hold_ = 0;  // in the current run of holding
  uint64_t sent_from_hold_ = 0;     // answered from memory, in the current run
  uint64_t unreported_lost_ = 0;
  uint64_t last_loss_report_ms_ = 0;
  bool loss_reported_ = false;
  std::atomic<uint64_t> lost_{0};
  std::atomic<std::size_t> held_count_{0};
  std::atomic<uint64_t> spooled_{0};
  std::atomic<uint64_t> spooled_events_{0};
  std::atomic<uint64_t> spooled_link_states_{0};
};

}  // namespace drv
