#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/operator_notice.h"

namespace drv {

// The write-ahead journal of live records: every record queued for the server is appended
// here first, and the link sends it only once the sync that covers it has finished; the
// server's answer releases it. After a crash, the records never released are what the
// server may not have: the next start spools them.
//
// Append() runs on the main thread and never waits: it only adds to a buffer. A writer
// thread writes and syncs the buffer; WaitDurable() is where the link waits for it. The
// file is one fixed-size entry after another, each with its own check sum, so a torn tail
// or a failed write costs only the entries it touched.
class RecordJournal final {
 public:
  struct Entry {
    uint64_t seq = 0;
    uint32_t type = 0;
    std::vector<uint8_t> payload;
  };

  static constexpr std::size_t kEntrySize = 44;
  static constexpr std::size_t kMaxPayload = 20;
  // Released entries are dropped by emptying the file once nothing in it is still open.
  static constexpr uint64_t kCompactBytes = 1 << 20;
  // Entries the writer may lag behind before new records are no longer journaled.
  static constexpr std::size_t kMaxPendingEntries = 100000;
  static constexpr int kMaxProcesses = 8;
  // The writer thread's pause before it tries a failing disk again.
  static constexpr uint64_t kRetryAfterFailureMs = 200;

  // The journal file of slot `n` (1..kMaxProcesses) in `folder` ("" the current folder).
  static std::string JournalPath(const std::string& folder, int n);
  // Makes an existing journal file durable as it stands: a run killed between a write and
  // its sync left entries only in the system's cache.
  static std::error_code SyncExisting(FileSystem& files, const std::string& path);
  // Reads a journal file: the records it holds that were never released, oldest first.
  // A missing file holds none.
  static std::error_code ReadUnreleased(FileSystem& files, const std::string& path, std::vector<Entry>& entries);

  // `path` is this process's journal, already locked by the caller; `first_seq` is above
  // every sequence number still in the file when it is opened to append.
  RecordJournal(const Clock& clock, FileSystem& files, OperatorNotices& notices, std::string path,
                uint64_t first_seq = 1);
  ~RecordJournal();
  RecordJournal(const RecordJournal&) = delete;
  RecordJournal& operator=(const RecordJournal&) = delete;

  // Opens the file: emptied when `truncate`, else appended to. Errors are retried by the
  // writer on its next round.
  std::error_code Open(bool truncate);
  // Runs the writer on its own thread; without it the caller drives WriteRound().
  void StartWriter();
  void StopWriter();
  // For a host that runs no writer thread and steps every thread itself (the simulator):
  // WaitDurable() and StopWriter() first run a round of the writer, since nothing else would.
  void WriteOnWait() { write_on_wait_ = true; }

  // Queues a record for the file; its sequence number, 0 when it could not be journaled
  // (too long, or the writer too far behind). Never waits.
  uint64_t Append(uint32_t type, std::span<const uint8_t> payload);
  // The record `seq` is answered or safely elsewhere: it needs no recovery.
  void Release(uint64_t seq);
  // Waits until the record `seq` is on disk, or its write has failed, or the monotonic clock
  // reaches `deadline_ms`. True only when it is on disk.
  bool WaitDurable(uint64_t seq, uint64_t deadline_ms);

  // One round of the writer: writes and syncs what was appended since the last. False when
  // there was nothing to write.
  bool WriteRound();

  uint64_t DurableSeq() const;
  std::size_t OpenCount() const;
  // Open records whose write failed and has not yet succeeded since: in memory only.
  std::size_t NotOnDiskCount() const;
  // Entries appended and not yet written (at most kMaxPendingEntries).
  std::size_t PendingEntries() const;
  uint64_t FailedRounds() const;
  const std::string& path() const { return path_; }

 private:
  void EncodeLocked(uint8_t kind, uint64_t seq, uint32_t type, std::span<const uint8_t> payload);
  void RunWriter();

  const Clock& clock_;
  FileSystem& files_;
  OperatorNotices& notices_;
  const std::string path_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // something appended, written or failed; or a stop
  std::vector<uint8_t> pending_;
  std::size_t pending_entries_ = 0;
  bool pending_records_ = false;  // a round of releases only needs no sync
  uint64_t next_seq_;
  uint64_t last_appended_seq_ = 0;
  // Every record up to this one has been written and synced, or has failed to be.
  uint64_t decided_seq_ = 0;
  // Records whose write failed: they are not on disk.
  std::set<uint64_t> failed_;
  std::set<uint64_t> open_;  // appended and not released
  std::set<uint64_t> requeued_;  // failed, and written again with the next round
  uint64_t failed_rounds_ = 0;
  bool last_round_failed_ = false;
  bool stop_ = false;

  // Writer state.
  std::unique_ptr<WritableFile> file_;
  bool truncate_on_open_ = false;
  bool name_unsynced_ = false;  // opened since the folder was last synced
  uint64_t file_bytes_ = 0;
  std::thread writer_;
  bool write_on_wait_ = false;
};

}  // namespace drv
