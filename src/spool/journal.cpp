#include "spool/journal.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace drv {
namespace {

constexpr uint32_t kEntryMark = 0x4C4E524A;  // "JRNL"
constexpr uint8_t kRecordEntry = 1;
constexpr uint8_t kReleaseEntry = 2;
constexpr std::size_t kChecked = RecordJournal::kEntrySize - 4;
constexpr const char kNoticeKey[] = "journal";

void PutLe(uint8_t* at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t GetLe(const uint8_t* at, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// CRC-32 (the zlib polynomial), bit by bit: entries are 40 bytes, and the core takes no
// library that every platform would have to carry.
uint32_t CheckSum(const uint8_t* data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < kChecked; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace

std::string RecordJournal::JournalPath(const std::string& folder, int n) {
  const std::string name = "records" + std::to_string(n) + ".journal";
  if (folder.empty() || folder == ".") return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::error_code RecordJournal::SyncExisting(FileSystem& files, const std::string& path) {
  std::unique_ptr<WritableFile> file;
  std::error_code error = files.OpenAppend(path, file);
  if (!error) error = file->Sync();
  if (file) file->Close();
  if (!error) error = files.SyncFolder(SplitPrefix(path).folder);
  return error;
}

std::error_code RecordJournal::ReadUnreleased(FileSystem& files, const std::string& path,
                                              std::vector<Entry>& entries) {
  std::unique_ptr<ReadableFile> file;
  if (const std::error_code error = files.OpenRead(path, file)) {
    return error == std::errc::no_such_file_or_directory ? std::error_code() : error;
  }
  if (file->Info().kind != FileKind::kRegular) return std::make_error_code(std::errc::invalid_argument);
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> chunk(64 * 1024);
  for (;;) {
    std::size_t got = 0;
    if (const std::error_code error = file->Read(chunk, got)) return error;
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
  }

  std::map<uint64_t, Entry> open;
  // A torn or failed write leaves bytes that are no entry: the scan steps over them one byte
  // at a time until the next whole entry.
  std::size_t at = 0;
  while (at + kEntrySize <= bytes.size()) {
    const uint8_t* entry = bytes.data() + at;
    if (GetLe(entry, 4) != kEntryMark || GetLe(entry + kChecked, 4) != CheckSum(entry)) {
      ++at;
      continue;
    }
    const uint8_t kind = entry[4];
    const std::size_t length = std::min<std::size_t>(entry[5], kMaxPayload);
    const uint64_t seq = GetLe(entry + 8, 8);
    if (kind == kRecordEntry) {
      Entry record{seq, static_cast<uint32_t>(GetLe(entry + 16, 4)), {entry + 20, entry + 20 + length}};
      open[seq] = std::move(record);
    } else if (kind == kReleaseEntry) {
      open.erase(seq);
    }
    at += kEntrySize;
  }
  entries.clear();
  for (auto& [seq, record] : open) entries.push_back(std::move(record));
  return {};
}

RecordJournal::RecordJournal(const Clock& clock, FileSystem& files, OperatorNotices& notices, std::string path,
                             uint64_t first_seq)
    : clock_(clock), files_(files), notices_(notices), path_(std::move(path)), next_seq_(std::max<uint64_t>(first_seq, 1)) {
  last_appended_seq_ = next_seq_ - 1;
  decided_seq_ = last_appended_seq_;
}

RecordJournal::~RecordJournal() { StopWriter(); }

std::error_code RecordJournal::Open(bool truncate) {
  std::unique_ptr<WritableFile> file;
  const std::error_code error = truncate ? files_.CreateOrTruncate(path_, file) : files_.OpenAppend(path_, file);
  if (error) {
    // A failed emptying of an open file (the compaction) leaves that file in use as it is.
    if (!file_) truncate_on_open_ = truncate;
    return error;
  }
  // Kept to append to: what an earlier run left unsynced is made durable first, since the
  // records read back from it may now live only there and in memory.
  if (!truncate) {
    if (const std::error_code sync_error = file->Sync()) {
      if (!file_) truncate_on_open_ = false;
      return sync_error;
    }
  }
  file_ = std::move(file);
  // Emptied once: a later reopening appends, or it would throw away what came since.
  truncate_on_open_ = false;
  if (truncate) file_bytes_ = 0;
  // The file may be new: its name survives a power cut only once its folder is synced.
  name_unsynced_ = true;
  return {};
}

void RecordJournal::StartWriter() {
  if (writer_.joinable()) return;
  writer_ = std::thread([this] { RunWriter(); });
}

void RecordJournal::StopWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (write_on_wait_) WriteRound();  // what was appended last is written now
}

void RecordJournal::RunWriter() {
  for (;;) {
    bool stopping = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || pending_entries_ > 0; });
      stopping = stop_;
    }
    // Nothing is appended once stopping: this round is the last try.
    WriteRound();
    if (stopping) return;
    // A failing disk is tried again after a pause, not in a loop.
    std::unique_lock lock(mutex_);
    if (last_round_failed_) {
      clock_.WaitUntil(changed_, lock, clock_.MonotonicMs() + kRetryAfterFailureMs, [this] { return stop_; });
    }
  }
}

void RecordJournal::EncodeLocked(uint8_t kind, uint64_t seq, uint32_t type, std::span<const uint8_t> payload) {
  uint8_t entry[kEntrySize] = {};
  PutLe(entry, kEntryMark, 4);
  entry[4] = kind;
  entry[5] = static_cast<uint8_t>(payload.size());
  PutLe(entry + 8, seq, 8);
  PutLe(entry + 16, type, 4);
  if (!payload.empty()) std::memcpy(entry + 20, payload.data(), payload.size());
  PutLe(entry + kChecked, CheckSum(entry), 4);
  pending_.insert(pending_.end(), entry, entry + kEntrySize);
  ++pending_entries_;
}

uint64_t RecordJournal::Append(uint32_t type, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxPayload) return 0;
  uint64_t seq = 0;
  {
    std::lock_guard lock(mutex_);
    if (pending_entries_ >= kMaxPendingEntries || stop_) return 0;
    seq = next_seq_++;
    EncodeLocked(kRecordEntry, seq, type, payload);
    pending_records_ = true;
    last_appended_seq_ = seq;
    open_.insert(seq);
  }
  changed_.notify_all();
  return seq;
}

void RecordJournal::Release(uint64_t seq) {
  if (seq == 0) return;
  {
    std::lock_guard lock(mutex_);
    if (open_.erase(seq) == 0) return;
    failed_.erase(seq);
    // A release may be lost to a crash or a full disk: the record then comes back once more
    // at the next start, a duplicate, never a loss. It needs no sync of its own.
    if (pending_entries_ < kMaxPendingEntries) EncodeLocked(kReleaseEntry, seq, 0, {});
  }
  changed_.notify_all();
}

bool RecordJournal::WaitDurable(uint64_t seq, uint64_t deadline_ms) {
  if (write_on_wait_) WriteRound();
  std::unique_lock lock(mutex_);
  clock_.WaitUntil(changed_, lock, deadline_ms, [&] { return decided_seq_ >= seq; });
  return decided_seq_ >= seq && !failed_.contains(seq);
}

bool RecordJournal::WriteRound() {
  std::vector<uint8_t> bytes;
  uint64_t through = 0;
  bool records = false;
  {
    std::lock_guard lock(mutex_);
    if (pending_entries_ == 0) return false;
    bytes.swap(pending_);
    pending_entries_ = 0;
    records = pending_records_;
    pending_records_ = false;
    through = last_appended_seq_;
  }

  std::error_code error;
  if (!file_) error = Open(truncate_on_open_);
  if (!error) error = file_->Write(bytes);
  // Releases ride on the next sync: one lost to a crash only brings a duplicate.
  if (!error && records) error = file_->Sync();
  if (!error && records && name_unsynced_) {
    error = files_.SyncFolder(SplitPrefix(path_).folder);
    if (!error) name_unsynced_ = false;
  }
  if (error) {
    // The handle may stand at a torn entry; the next round opens the file afresh.
    file_.reset();
  } else {
    file_bytes_ += bytes.size();
  }

  bool compact = false;
  {
    std::lock_guard lock(mutex_);
    last_round_failed_ = static_cast<bool>(error);
    if (error) {
      ++failed_rounds_;
      for (uint64_t seq = decided_seq_ + 1; seq <= through; ++seq) {
        if (open_.contains(seq)) {
          failed_.insert(seq);
          requeued_.insert(seq);
        }
      }
      // Written again ahead of what came since, so that a record still in memory reaches the
      // disk once it takes writes again (an entry written twice reads as once).
      if (pending_entries_ + bytes.size() / kEntrySize <= kMaxPendingEntries) {
        bytes.insert(bytes.end(), pending_.begin(), pending_.end());
        pending_.swap(bytes);
        pending_entries_ = pending_.size() / kEntrySize;
        pending_records_ = pending_records_ || records;
      } else {
        requeued_.clear();  // dropped: those records stay in memory only
      }
    } else {
      // The failed entries went again with this round: they are on disk now.
      for (const uint64_t seq : requeued_) failed_.erase(seq);
      requeued_.clear();
    }
    decided_seq_ = std::max(decided_seq_, through);
    compact = !error && open_.empty() && pending_entries_ == 0 && file_bytes_ >= kCompactBytes;
  }
  changed_.notify_all();

  if (error) {
    notices_.Raise(kNoticeKey, "Не удалось записать журнал записей " + path_ + ": " + error.message() +
                                   "; записи до ответа сервера хранятся в памяти");
  } else {
    notices_.Clear(kNoticeKey, "Журнал записей снова записывается: " + path_);
  }
  // Nothing in the file is still open and nothing waits: the file may start afresh. Records
  // appended meanwhile are written after the emptying.
  if (compact && !Open(true)) file_bytes_ = 0;
  return true;
}

uint64_t RecordJournal::DurableSeq() const {
  std::lock_guard lock(mutex_);
  return decided_seq_;
}

std::size_t RecordJournal::OpenCount() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

std::size_t RecordJournal::NotOnDiskCount() const {
  std::lock_guard lock(mutex_);
  return failed_.size();
}

std::size_t RecordJournal::PendingEntries() const {
  std::lock_guard lock(mutex_);
  return pending_entries_;
}

uint64_t RecordJournal::FailedRounds() const {
  std::lock_guard lock(mutex_);
  return failed_rounds_;
}

}  // namespace drv
