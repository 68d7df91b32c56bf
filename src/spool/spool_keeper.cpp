#include "spool/spool_keeper.h"

#include <algorithm>
#include <utility>

#include "wire/message_types.h"

namespace drv {

SpoolKeeper::SpoolKeeper(const Clock& clock, Reporter& reporter, SpoolFolder& folder, WriteFn write,
                         std::size_t hold_limit)
    : clock_(clock), reporter_(reporter), folder_(folder), write_(std::move(write)), hold_limit_(hold_limit) {
  if (!write_) {
    write_ = [&folder](uint32_t type, std::span<const uint8_t> payload, SpoolFolder::WriteNotes& notes) {
      return folder.WriteQuietly(type, payload, notes);
    };
  }
}


bool SpoolKeeper::WriteLocked(const Record& record, Lines& lines) {
  SpoolFolder::WriteNotes notes;
  bool written = false;
  try {
    written = write_(record.type, record.payload, notes);
  } catch (const std::exception& e) {
    notes.error = e.what();
  } catch (...) {
    notes.error = "unknown error";
  }
  if (!notes.created_folder.empty()) lines.operator_lines.push_back("Создана папка спула: " + notes.created_folder);
  if (written) {
    ++spooled_;
    if (journal_ != nullptr) journal_->Release(record.journal_seq);
    if (record.type == mtStoredEvent) ++spooled_events_;
    if (record.type == mtLinkState) ++spooled_link_states_;
    return true;
  }
  // Only the first failure of a run of holding is told in detail; the probes that follow
  // would repeat it five times a second.
  if (held_.empty()) {
    lines.exceptions.push_back(notes.path + ": " + notes.error);
    lines.operator_lines.push_back("Не удалось записать файл спула: " + notes.path + " (" + notes.error +
                                   "); записи хранятся в памяти до восстановления спула");
  }
  return false;
}

void SpoolKeeper::HoldLocked(Record record) {
  record.id = next_id_++;
  // Memory is no safe place across a crash: the journal keeps a copy when it can.
  if (record.journal_seq == 0 && journal_ != nullptr) record.journal_seq = journal_->Append(record.type, record.payload);
  held_.push_back(std::move(record));
  held_count_ = held_.size();
}

void SpoolKeeper::Keep(uint32_t type, std::span<const uint8_t> payload, uint64_t journal_seq) {
  Lines lines;
  {
    std::lock_guard lock(mutex_);
    Record record{type, {payload.begin(), payload.end()}, 0, journal_seq};
    if (held_.empty()) {
      if (!WriteLocked(record, lines)) {
        written_from_hold_ = 0;
        HoldLocked(std::move(record));
      }
    } else if (held_.size() < hold_limit_) {
      HoldLocked(std::move(record));
    } else {
      ++lost_;
      ++unreported_lost_;
      NoteLossesLocked(false, lines);
    }
  }
  Tell(lines);
}

void SpoolKeeper::DrainLocked(uint64_t until_ms, Lines& lines) {
  const SpoolFolder::Batch batch(folder_);
  while (!held_.empty() && clock_.MonotonicMs() < until_ms) {
    if (!WriteLocked(held_.front(), lines)) return;
    held_.pop_front();
    held_count_ = held_.size();
    ++written_from_hold_;
  }
  if (held_.empty()) {
    lines.operator_lines.push_back("Спул снова записывается, из памяти записано файлов: " +
                                   std::to_string(written_from_hold_));
    written_from_hold_ = 0;
  }
}

std::optional<SpoolKeeper::HeldRecord> SpoolKeeper::NextToSend(uint64_t now_ms) {
  // The lock may be held across a spool write on the link thread: the next tick tries again.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  if (held_.empty()) return std::nullopt;
  const Record& front = held_.front();
  if (in_flight_id_ == front.id && now_ms - in_flight_since_ms_ < kAnswerWaitMs) return std::nullopt;
  in_flight_id_ = front.id;
  in_flight_since_ms_ = now_ms;
  return HeldRecord{front.id, front.type, front.payload};
}

void SpoolKeeper::HeldAnswered(uint64_t id) {
  Lines lines;
  {
    std::lock_guard lock(mutex_);
    if (in_flight_id_ == id) in_flight_id_ = 0;
    const auto it = std::find_if(held_.begin(), held_.end(), [id](const Record& record) { return record.id == id; });
    if (it == held_.end()) return;  // written to disk meanwhile
    if (journal_ != nullptr) journal_->Release(it->journal_seq);
    held_.erase(it);
    held_count_ = held_.size();
    ++sent_from_hold_;
    if (held_.empty()) {
      lines.operator_lines.push_back("Записи из памяти доставлены серверу: " + std::to_string(sent_from_hold_));
      sent_from_hold_ = 0;
    }
  }
  Tell(lines);
}

void SpoolKeeper::ConnectionStarted() {
  std::lock_guard lock(mutex_);
  in_flight_id_ = 0;
}

void SpoolKeeper::RetryHeld() {
  Lines lines;
  {
    std::lock_guard lock(mutex_);
    if (!held_.empty()) DrainLocked(clock_.MonotonicMs() + kDrainSliceMs, lines);
    NoteLossesLocked(false, lines);
  }
  Tell(lines);
}

std::size_t SpoolKeeper::FlushAtStop(uint64_t deadline_ms, const WriteFn& fallback) {
  Lines lines;
  std::size_t left = 0;
  {
    std::lock_guard lock(mutex_);
    if (!held_.empty()) DrainLocked(deadline_ms, lines);
    if (!held_.empty() && fallback) {
      const std::size_t before = held_.size();
      std::string error;
      while (!held_.empty()) {
        SpoolFolder::WriteNotes notes;
        bool written = false;
        // A passing fault (one failed write) must not cost every record still behind it.
        for (int attempt = 0; attempt < kStopWriteAttempts && !written; ++attempt) {
          notes = {};
          try {
            written = fallback(held_.front().type, held_.front().payload, notes);
          } catch (const std::exception& e) {
            notes.error = e.what();
          }
        }
        if (!written) {
          error = notes.path + " (" + notes.error + ")";
          break;
        }
        if (journal_ != nullptr) journal_->Release(held_.front().journal_seq);
        held_.pop_front();
        held_count_ = held_.size();
      }
      if (held_.size() < before) {
        lines.operator_lines.push_back("Спул не записывается, записи сохранены в запасную папку: " +
                                       std::to_string(before - held_.size()));
      }
      if (!error.empty()) lines.operator_lines.push_back("Не удалось записать запасной файл: " + error);
    }
    NoteLossesLocked(true, lines);
    left = held_.size();
    lost_ += left;
    if (left > 0) {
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
  for (const std::string& what : lines.exceptions) reporter_.ReportException("SpoolKeeper", what);
  for (const std::string& line : lines.operator_lines) reporter_.OperatorLog(line);
}

}  // namespace drv
