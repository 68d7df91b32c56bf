/*
 * Moves records from memory to spool files with one writer at a time. Records that the folder
 * refuses stay in memory, and their journal entries are released only once the folder sync
 * succeeds. Keep() only queues under mutex_. WriteFront() does the writing, called either by
 * RunWriter on the keeper's own thread or by WriteRound/WriteAllNow on the host's thread: it
 * copies up to kFilesPerSync records from the front, writes them under write_mutex_ without
 * mutex_, then erases them and updates the counters under mutex_. While refusing_ is set,
 * NextToSend and HeldAnswered let the link deliver held records itself. Report lines are gathered
 * in a Lines value under mutex_ and passed to Tell() once it is released.
 */
#include "spool/spool_keeper.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "wire/message_types.h"

namespace drv {
namespace {

// The writer's thread looks at the loss report at least this often while idle.
constexpr uint64_t kIdleWaitMs = 1000;

}  // namespace

SpoolKeeper::SpoolKeeper(const Clock& clock, Reporter& reporter, SpoolFolder& folder, WriteFn write,
                         std::size_t hold_limit)
    : clock_(clock), reporter_(reporter), folder_(folder), write_(std::move(write)), hold_limit_(hold_limit) {
  // Without an injected writer, each record goes through the folder's WriteQuietly, so failures
  // come back in notes and are told by this keeper, not by the folder.
  if (!write_) {
    write_ = [&folder](uint32_t type, std::span<const uint8_t> payload, SpoolFolder::WriteNotes& notes) {
      return folder.WriteQuietly(type, payload, notes);
    };
  }
}

SpoolKeeper::~SpoolKeeper() {
  {
    // quit_ is set under mutex_ so the writer's wait predicate cannot miss it; the thread then
    // ends without writing what is still queued.
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void SpoolKeeper::Keep(uint32_t type, std::span<const uint8_t> payload, uint64_t journal_seq) {
  // Memory is no safe place across a crash: the journal keeps a copy when it can.
  if (journal_seq == 0 && journal_ != nullptr) journal_seq = journal_->Append(type, payload);
  // A zero journal_seq means the caller made no journal entry, so one is appended above when a
  // journal is set.
  Lines lines;
  {
    std::lock_guard lock(mutex_);
    // Past hold_limit_ the record is dropped, not queued. For example, with a limit of 100000 and
    // 100000 waiting, the next record only raises lost_ and unreported_lost_.
    if (queue_.size() < hold_limit_) {
      queue_.push_back(Record{type, {payload.begin(), payload.end()}, next_id_++, journal_seq});
      held_count_ = queue_.size();
    } else {
      ++lost_;
      ++unreported_lost_;
      NoteLossesLocked(false, lines);
    }
  }
  changed_.notify_all();
  Tell(lines);
}

void SpoolKeeper::StartWriter() {
  // Starting twice would replace a joinable std::thread, which terminates the process; a second
  // call does nothing.
  if (writer_.joinable()) return;
  writer_ = std::thread([this] { RunWriter(); });
}

void SpoolKeeper::RunFirstJob() {
  // Two callers may both pass this check, but the exchange under write_mutex_ leaves the second
  // with an empty job. A WriteFront on another thread waits on the same lock until the job ends.
  if (first_job_done_) return;
  std::function<void()> job;
  {
    std::lock_guard write_lock(write_mutex_);
    job = std::exchange(first_job_, {});
    if (job) {
      try {
        job();
      } catch (const std::exception& e) {
        reporter_.ReportException("SpoolKeeper", std::string("start: ") + e.what());
      } catch (...) {
        reporter_.ReportException("SpoolKeeper", "start: unknown error");
      }
    }
  }
  // Set even when the job threw, so FirstJobDone() reports that the job ran, not that it
  // succeeded.
  first_job_done_ = true;
}

void SpoolKeeper::RunWriter() {
  RunFirstJob();
  std::unique_lock lock(mutex_);
  while (!quit_ && !stop_requested_) {
    const uint64_t now = clock_.MonotonicMs();
    // While refusing, the queue is tried again only once retry_at_ms_ is reached. Otherwise any
    // waiting record is written at once, one drain slice at a time.
    if (!queue_.empty() && (!refusing_ || now >= retry_at_ms_)) {
      lock.unlock();
      Lines lines;
      WriteFront(clock_.MonotonicMs() + kDrainSliceMs, lines);
      Tell(lines);
      lock.lock();
      continue;
    }
    // Losses are told here too, so a loss report is not kept back while the queue stays empty.
    if (unreported_lost_ > 0) {
      Lines lines;
      NoteLossesLocked(false, lines);
      lock.unlock();
      Tell(lines);
      lock.lock();
    }
    // When idle, the wait ends at least every kIdleWaitMs to tell losses; while refusing, it ends
    // at retry_at_ms_. A quit, a stop, or records waiting while the spool takes files wake it
    // early.
    const uint64_t until = queue_.empty() ? now + kIdleWaitMs : retry_at_ms_;
    clock_.WaitUntil(changed_, lock, until,
                     [this] { return quit_ || stop_requested_ || (!queue_.empty() && !refusing_); });
  }
  if (quit_) return;
  // Copied under the lock, because FlushAtStop sets them under mutex_ and the flush runs without
  // it.
  const uint64_t deadline_ms = stop_deadline_ms_;
  const WriteFn fallback = stop_fallback_;
  lock.unlock();
  const std::size_t left = FlushWithin(deadline_ms, fallback);
  lock.lock();
  stop_left_ = left;
  changed_.notify_all();
  // Last: once told, nothing of this object is touched by this thread again.
  writer_ended_ = true;
}

// An exception from the write function counts as a failed write with its text in notes.error, so
// it is held like any refusal.
bool SpoolKeeper::WriteOne(const WriteFn& write, const Record& record, SpoolFolder::WriteNotes& notes) {
  try {
    return write(record.type, record.payload, notes);
  } catch (const std::exception& e) {
    notes.error = e.what();
  } catch (...) {
    notes.error = "unknown error";
  }
  return false;
}

bool SpoolKeeper::WriteFront(uint64_t until_ms, Lines& lines) {
  std::lock_guard write_lock(write_mutex_);
  for (;;) {
    std::vector<Record> batch;
    {
      std::lock_guard lock(mutex_);
      if (abandoned_) return false;
      if (queue_.empty()) return true;
      // While the spool refuses, one record probes it.
      const std::size_t count = refusing_ ? 1 : std::min(queue_.size(), kFilesPerSync);
      // Records are copied, not removed. They stay in queue_ until written, so HeldAnswered can
      // still remove one meanwhile, and the written ones are later matched back by id.
      batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
    }

    // The files of a batch share one sync of the folder; their journal entries are released
    // only after it.
    folder_.BeginBatch();
    std::size_t written = 0;
    std::optional<SpoolFolder::WriteNotes> failure;
    for (const Record& record : batch) {
      // The deadline is checked before each write, so a batch that runs out of time ends with
      // written below its size and no failure.
      if (clock_.MonotonicMs() >= until_ms) break;
      SpoolFolder::WriteNotes notes;
      const bool ok = WriteOne(write_, record, notes);
      if (!notes.created_folder.empty()) lines.operator_lines.push_back("Создана папка спула: " + notes.created_folder);
      if (!ok) {
        failure = std::move(notes);
        break;
      }
      ++written;
    }
    // CommitBatch returns an empty error_code when the folder sync succeeded.
    const bool synced = !folder_.CommitBatch();

    std::vector<uint64_t> release;
    {
      std::lock_guard lock(mutex_);
      // The stop gave up on this thread while it wrote and has already counted the queue, so
      // nothing here is touched.
      if (abandoned_) return false;
      for (std::size_t i = 0; i < written; ++i) {
        const Record& record = batch[i];
        ++spooled_;
        if (record.type == mtStoredEvent) ++spooled_events_;
        if (record.type == mtLinkState) ++spooled_link_states_;
        if (holding_) ++written_from_hold_;
        // Sent from memory and answered meanwhile: the file is a duplicate, never a loss.
        const auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Record& r) { return r.id == record.id; });
        if (it != queue_.end()) queue_.erase(it);
        // Written files whose folder sync failed keep their journal entries in unsynced_seqs_. The
        // next synced batch that writes at least one file releases them together with its own.
        if (record.journal_seq != 0) (synced ? release : unsynced_seqs_).push_back(record.journal_seq);
      }
      if (synced && written > 0) {
        release.insert(release.end(), unsynced_seqs_.begin(), unsynced_seqs_.end());
        unsynced_seqs_.clear();
      }
      held_count_ = queue_.size();
      // Any successful write ends refusing_, so NextToSend stops offering held records.
      if (written > 0) refusing_ = false;
      if (failure) {
        // Only the first failure of a run of holding is told in detail; the probes that
        // follow would repeat it five times a second.
        if (!holding_) {
          lines.exceptions.push_back(failure->path + ": " + failure->error);
          lines.operator_lines.push_back("Не удалось записать файл спула: " + failure->path + " (" + failure->error +
                                         "); записи хранятся в памяти до восстановления спула");
          holding_ = true;
          written_from_hold_ = 0;
        }
        refusing_ = true;
        // For example, a failure at monotonic 5000 lets the writer's thread try again at 5200.
        retry_at_ms_ = clock_.MonotonicMs() + kRetryIntervalMs;
      }
      if (holding_ && queue_.empty()) {
        lines.operator_lines.push_back("Спул снова записывается, из памяти записано файлов: " +
                                       std::to_string(written_from_hold_));
        holding_ = false;
        written_from_hold_ = 0;
      }
      NoteLossesLocked(false, lines);
    }
    if (journal_ != nullptr) {
      for (const uint64_t seq : release) journal_->Release(seq);
    }
    if (failure) return false;
    // The loop moves to the next batch only when the whole batch was written and time remains. For
    // example, 150 waiting records go as 64, 64 and 22, each batch with its own folder sync.
    if (written < batch.size() || clock_.MonotonicMs() >= until_ms) return true;
  }
}

bool SpoolKeeper::WriteRound() {
  RunFirstJob();
  Lines lines;
  bool waiting = false;
  {
    std::lock_guard lock(mutex_);
    // The return value tells whether records were waiting at the start, not whether any was
    // written.
    waiting = !queue_.empty();
    if (!waiting) NoteLossesLocked(false, lines);
  }
  if (waiting) WriteFront(clock_.MonotonicMs() + kDrainSliceMs, lines);
  Tell(lines);
  return waiting;
}

bool SpoolKeeper::WriteAllNow() {
  RunFirstJob();
  Lines lines;
  // The loop ends when memory is empty, or when WriteFront returns false after a refused write or
  // an abandoned stop. A slice that only ran out of time starts another.
  while (HeldCount() > 0 && WriteFront(clock_.MonotonicMs() + kDrainSliceMs, lines)) {
  }
  Tell(lines);
  return HeldCount() == 0;
}

std::optional<SpoolKeeper::HeldRecord> SpoolKeeper::NextToSend(uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  // Held records are offered only while the spool refuses; otherwise the writer owns them.
  if (!refusing_ || queue_.empty()) return std::nullopt;
  const Record& front = queue_.front();
  // The same front record is offered again once kAnswerWaitMs passes without an answer. For
  // example, if sent at 10000, it gets nullopt through 12999 and is offered again at 13000.
  if (in_flight_id_ == front.id && now_ms - in_flight_since_ms_ < kAnswerWaitMs) return std::nullopt;
  in_flight_id_ = front.id;
  in_flight_since_ms_ = now_ms;
  return HeldRecord{front.id, front.type, front.payload};
}

void SpoolKeeper::HeldAnswered(uint64_t id) {
  Lines lines;
  uint64_t journal_seq = 0;
  {
    std::lock_guard lock(mutex_);
    // in_flight_id_ is cleared only for the awaited record, so a late answer to an older one does
    // not let the current one go out again early.
    if (in_flight_id_ == id) in_flight_id_ = 0;
    const auto it = std::find_if(queue_.begin(), queue_.end(), [id](const Record& record) { return record.id == id; });
    if (it == queue_.end()) return;  // written to disk meanwhile
    journal_seq = it->journal_seq;
    queue_.erase(it);
    held_count_ = queue_.size();
    ++sent_from_hold_;
    // The run of holding ends here when memory empties through answers, not through writes.
    if (queue_.empty()) {
      lines.operator_lines.push_back("Записи из памяти доставлены серверу: " + std::to_string(sent_from_hold_));
      sent_from_hold_ = 0;
      holding_ = false;
      written_from_hold_ = 0;
    }
  }
  if (journal_ != nullptr) journal_->Release(journal_seq);
  Tell(lines);
}

void SpoolKeeper::ConnectionStarted() {
  std::lock_guard lock(mutex_);
  // With in_flight_id_ cleared, NextToSend offers the front record at once on the new connection.
  in_flight_id_ = 0;
}

std::size_t SpoolKeeper::FlushAtStop(uint64_t deadline_ms, const WriteFn& fallback) {
  // Without the writer's thread, the flush runs on the caller's thread.
  if (!writer_.joinable()) return FlushWithin(deadline_ms, fallback);
  Lines lines;
  std::size_t lost = 0;
  {
    std::unique_lock lock(mutex_);
    stop_requested_ = true;
    stop_deadline_ms_ = deadline_ms;
    stop_fallback_ = fallback;
    changed_.notify_all();
    // The wait ends at deadline_ms + kStopGraceMs. For example, a deadline of 60000 gives up at
    // 62000 unless RunWriter has set stop_left_.
    clock_.WaitUntil(changed_, lock, deadline_ms + kStopGraceMs, [this] { return stop_left_.has_value(); });
    if (stop_left_) {
      const std::size_t left = *stop_left_;
      lock.unlock();
      writer_.join();
      return left;
    }
    // The writer is stuck in a write to a hung disk. What has a journal entry stays there,
    // on disk, and is spooled at the next start; the rest is lost.
    abandoned_ = true;
    // Records with a journal entry survive on disk; only the rest count as lost here.
    const std::size_t journaled = static_cast<std::size_t>(
        std::count_if(queue_.begin(), queue_.end(), [](const Record& record) { return record.journal_seq != 0; }));
    lost = queue_.size() - journaled;
    lost_ += lost;
    lines.exceptions.push_back("stop: the spool writer is stuck in a write; " + std::to_string(journaled) +
                               " records left in the journal, " + std::to_string(lost) + " lost");
    lines.operator_lines.push_back("Спул не отвечает при остановке: записей оставлено в журнале записей: " +
                                   std::to_string(journaled) + ", не записано: " + std::to_string(lost));
  }
  // The thread may never return from its write, so it is detached rather than joined. abandoned_
  // makes it skip all further bookkeeping.
  writer_.detach();
  Tell(lines);
  return lost;
}

std::size_t SpoolKeeper::FlushWithin(uint64_t deadline_ms, const WriteFn& fallback) {
  RunFirstJob();
  Lines lines;
  bool holding = false;
  {
    std::lock_guard lock(mutex_);
    holding = holding_;
  }
  // The deadline bounds the drain of a hold; records the spool simply had not come to yet
  // are written as they would have been (the stop's own wait for this thread is bounded).
  WriteFront(holding ? deadline_ms : UINT64_MAX, lines);
  // The stop gave up on this thread: it has counted and told everything already.
  if (abandoned_) return 0;
  // write_mutex_ is held for the whole fallback drain. Each front record is tried up to
  // kStopWriteAttempts times and popped only if it is still the front.
  std::lock_guard write_lock(write_mutex_);
  if (fallback) {
    std::size_t saved = 0;
    std::string error;
    for (;;) {
      Record record;
      {
        std::lock_guard lock(mutex_);
        if (abandoned_ || queue_.empty()) break;
        record = queue_.front();
      }
      SpoolFolder::WriteNotes notes;
      bool written = false;
      // A passing fault (one failed write) must not cost every record still behind it.
      for (int attempt = 0; attempt < kStopWriteAttempts && !written; ++attempt) {
        notes = {};
        written = WriteOne(fallback, record, notes);
      }
      if (!written) {
        error = notes.path + " (" + notes.error + ")";
        // The drain stops at the first record that fails every attempt, leaving it and all behind
        // it in queue_ so their order is kept.
        break;
      }
      ++saved;
      {
        std::lock_guard lock(mutex_);
        // HeldAnswered may have removed this record meanwhile, in which case nothing is popped.
        if (!queue_.empty() && queue_.front().id == record.id) queue_.pop_front();
        held_count_ = queue_.size();
      }
      if (journal_ != nullptr) journal_->Release(record.journal_seq);
    }
    if (saved > 0) {
      lines.operator_lines.push_back("Спул не записывается, записи сохранены в запасную папку: " +
                                     std::to_string(saved));
    }
    if (!error.empty()) lines.operator_lines.push_back("Не удалось записать запасной файл: " + error);
  }
  std::size_t left = 0;
  {
    std::lock_guard lock(mutex_);
    // A forced report ignores the interval, so losses are always told at a stop.
    NoteLossesLocked(true, lines);
    left = queue_.size();
    // Records left in memory count as lost even when they have a journal entry.
    lost_ += left;
    if (left > 0) {
      const std::size_t journaled = static_cast<std::size_t>(
          std::count_if(queue_.begin(), queue_.end(), [](const Record& record) { return record.journal_seq != 0; }));
      if (journaled > 0) {
        lines.operator_lines.push_back("Записи остаются в журнале записей до следующего запуска: " +
                                       std::to_string(journaled));
      }
      lines.exceptions.push_back("stop: " + std::to_string(left) + " records not written to the spool");
      lines.operator_lines.push_back("При остановке не записано в спул записей: " + std::to_string(left));
    }
  }
  Tell(lines);
  return left;
}

void SpoolKeeper::NoteLossesLocked(bool force, Lines& lines) {
  if (unreported_lost_ == 0) return;
  const uint64_t now = clock_.MonotonicMs();
  // The first report may come at any time; later ones come at most every kLossReportIntervalMs.
  // For example, after a report at 20000, losses at 25000 are told at 30000 or later.
  if (!force && loss_reported_ && now - last_loss_report_ms_ < kLossReportIntervalMs) return;
  lines.exceptions.push_back(std::to_string(unreported_lost_) + " records lost: " + std::to_string(hold_limit_) +
                             " already held while the spool cannot be written");
  lines.operator_lines.push_back("Память записей для спула заполнена, потеряно записей: " +
                                 std::to_string(unreported_lost_) + " (всего: " + std::to_string(lost_.load()) + ")");
  unreported_lost_ = 0;
  last_loss_report_ms_ = now;
  loss_reported_ = true;
}

void SpoolKeeper::Tell(const Lines& lines) {
  // Exceptions are told before operator lines, each in the order they were gathered.
  for (const std::string& what : lines.exceptions) reporter_.ReportException("SpoolKeeper", what);
  for (const std::string& line : lines.operator_lines) reporter_.OperatorLog(line);
}

}  // namespace drv
