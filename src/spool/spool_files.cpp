#include "spool/spool_files.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/date_time.h"
#include "base/durable_file.h"
#include "base/guarded.h"
#include "base/error_list.h"
#include "wire/event_record.h"
#include "wire/message_types.h"

namespace drv {
namespace {

// Enough to step over any run of taken names a real folder can hold.
constexpr uint32_t kMaxNameAttempts = 100000;
// DateTime range the calendar functions accept: years 1 to 9999.
constexpr DateTime kFirstDate = -693593.0;
constexpr DateTime kLastDate = 2958466.0;


std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
  return text;
}

uint32_t SpoolValue(DateTime when) {
  if (!std::isfinite(when) || when < kFirstDate || when >= kLastDate) {
    throw std::invalid_argument("no date to name a spool file after");
  }
  const CivilTime t = SplitDateTime(when);
  const uint32_t seconds = static_cast<uint32_t>(t.day) * 86400u + static_cast<uint32_t>(t.hour) * 3600u +
                           static_cast<uint32_t>(t.minute) * 60u + static_cast<uint32_t>(t.second);
  return seconds * 1000u + static_cast<uint32_t>(t.millisecond);
}

// Temporary files made at once for one final name before one is taken: enough for any
// number of threads of one process.
constexpr int kTempNameAttempts = 100;
// A folder sync that fails is tried again at once this often before it is left owed.
constexpr int kSyncAttempts = 3;
// Identities of read files kept at most; the replay has one file in flight at a time.
constexpr std::size_t kMaxReadIds = 1024;
// A batch of folder entries read at a time.
constexpr std::size_t kListBatch = 256;
constexpr char kSyncNoticeKey[] = "spool folder sync";

bool IsGone(std::error_code error) { return error == std::errc::no_such_file_or_directory; }

bool EndsWithNoCase(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(tail[i]) != lower(suffix[i])) return false;
  }
  return true;
}

// The payload length of each record type that is ever spooled: an event record and the
// station-link record.
std::optional<std::size_t> KnownPayloadSize(uint32_t type) {
  if (type == mtStoredEvent) return TEventRecord::kSize;
  if (type == mtLinkState) return 11;
  return std::nullopt;
}

// A file read whole, with what was opened. Opened without blocking: a named pipe or a
// device answers at once and tells its kind.
std::error_code ReadWhole(FileSystem& files, const std::string& path, std::vector<uint8_t>& bytes, FileInfo& info) {
  std::unique_ptr<ReadableFile> file;
  if (const std::error_code error = files.OpenRead(path, file)) return error;
  info = file->Info();
  if (info.kind != FileKind::kRegular) return {};
  uint8_t chunk[4096];
  for (;;) {
    std::size_t got = 0;
    if (const std::error_code error = file->Read(chunk, got)) return error;
    if (got == 0) return {};
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
}

bool IsTransient(std::error_code error) {
  return error == std::errc::interrupted || error == std::errc::resource_unavailable_try_again ||
         error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system ||
         error == std::errc::not_enough_memory;
}

}  // namespace

SpoolFolder::SpoolFolder(FileSystem& files, const Clock& clock, std::string prefix, Reporter& reporter,
                         ErrorCodeWriter write_error_code, std::string process_token, Preparation preparation)
    : files_(files),
      clock_(clock),
      prefix_(std::move(prefix)),
      process_token_(std::move(process_token)),
      reporter_(reporter),
      write_error_code_(std::move(write_error_code)) {
  if (!write_error_code_) write_error_code_ = [&files](int32_t code) { WriteErrorCode(files, code); };
  if (preparation == Preparation::kNow) Prepare();
}

void SpoolFolder::Prepare() {
  if (const std::optional<std::string> created = EnsureFolder()) {
    reporter_.OperatorLog("Создана папка спула: " + *created);
  }
  RecoverLeftoverTemps();
}

std::optional<std::string> SpoolFolder::EnsureFolder() const {
  const std::string folder = FolderPart();
  if (folder == ".") return std::nullopt;
  // Another thread may find it missing in the same instant: only the one that made it tells.
  std::lock_guard lock(folder_mutex_);
  FileInfo info;
  if (const std::error_code error = files_.Stat(folder, info); !IsGone(error)) return std::nullopt;
  if (files_.CreateFolders(folder)) return std::nullopt;
  return folder;
}

std::string SpoolFolder::SpoolName(DateTime when) { return Hex(SpoolValue(when)); }

std::string SpoolFolder::FolderPart() const { return SplitPrefix(prefix_).folder; }

std::string SpoolFolder::NamePart() const { return SplitPrefix(prefix_).name_part; }

bool SpoolFolder::WriteSpoolFile(uint32_t type, std::span<const uint8_t> payload) {
  WriteNotes notes;
  const bool written = WriteQuietly(type, payload, notes);
  Report(notes);
  return written;
}

void SpoolFolder::Report(const WriteNotes& notes) {
  if (!notes.created_folder.empty()) reporter_.OperatorLog("Создана папка спула: " + notes.created_folder);
  if (notes.error.empty()) return;
  reporter_.ReportException("WriteSpoolFile", notes.path + ": " + notes.error);
  reporter_.OperatorLog("Не удалось записать файл спула: " + notes.path);
}

bool SpoolFolder::WriteQuietly(uint32_t type, std::span<const uint8_t> payload, WriteNotes& notes) {
  SyncIfOwed();
  uint32_t value = 0;
  try {
    value = SpoolValue(clock_.Now());
  } catch (...) {
    const std::string what = CurrentExceptionText();
    try {
      write_error_code_(kNameErrorCode);
    } catch (...) {
      // The error list is only a trace; the report still tells of the failure.
    }
    notes.path = prefix_ + "*" + kExtension;
    notes.error = "no file name: " + what;
    return false;
  }
  notes.path = prefix_ + Hex(value) + kExtension;

  std::vector<uint8_t> bytes(4 + payload.size());
  PutLe32(bytes.data(), type);
  if (!payload.empty()) std::memcpy(bytes.data() + 4, payload.data(), payload.size());

  // Written under a name the replay never picks up, then moved into place complete.
  std::error_code error;
  std::optional<std::string> temp_path = WriteTemp(notes.path, bytes, error);
  if (!temp_path && IsGone(error)) {
    // The folder has gone since start (removed by hand, an unmounted share): make it again.
    if (const std::optional<std::string> created = EnsureFolder()) notes.created_folder = *created;
    temp_path = WriteTemp(notes.path, bytes, error);
  }
  if (!temp_path) {
    notes.error = error.message();
    return false;
  }
  std::string publish_error;
  if (!Publish(*temp_path, value, publish_error)) {
    files_.Remove(*temp_path);
    notes.error = publish_error;
    return false;
  }
  // Inside a batch of this thread the folder is synced once for all its files, at the commit.
  {
    std::lock_guard lock(batch_mutex_);
    const auto batch = batches_.find(std::this_thread::get_id());
    if (batch != batches_.end()) {
      batch->second.sync_due = true;
      return true;
    }
  }
  // A name a power cut could still take is no stored record: the caller keeps it.
  if (const std::error_code error = SyncFolder()) {
    notes.error = "folder not synced: " + error.message();
    return false;
  }
  return true;
}

void SpoolFolder::BeginBatch() {
  std::lock_guard lock(batch_mutex_);
  ++batches_[std::this_thread::get_id()].depth;
}

std::error_code SpoolFolder::CommitBatch() {
  bool sync = false;
  {
    std::lock_guard lock(batch_mutex_);
    const auto batch = batches_.find(std::this_thread::get_id());
    if (batch == batches_.end() || --batch->second.depth > 0) return {};
    sync = batch->second.sync_due;
    batches_.erase(batch);
  }
  if (!sync) return {};
  const std::error_code error = SyncFolder();
  if (error) ReportSyncFailure(error);
  return error;
}

std::error_code SpoolFolder::SyncFolder() const {
  // The new names must reach the disk too, or a power cut could still lose the files.
  std::error_code error;
  for (int attempt = 0; attempt < kSyncAttempts; ++attempt) {
    error = files_.SyncFolder(FolderPart());
    if (!error) break;
  }
  sync_owed_ = static_cast<bool>(error);
  if (!error) notices_.Clear(kSyncNoticeKey, "Папка спула снова сохраняется на диск: " + FolderPart());
  return error;
}

void SpoolFolder::SyncIfOwed() const {
  if (!sync_owed_) return;
  if (const std::error_code error = SyncFolder()) ReportSyncFailure(error);
}

void SpoolFolder::ReportSyncFailure(const std::error_code& error) const {
  if (notices_.Raise(kSyncNoticeKey, "Не удалось сохранить на диск папку спула " + FolderPart() + ": " + error.message())) {
    reporter_.ReportException("WriteSpoolFile", "folder " + FolderPart() + " not synced: " + error.message());
  }
}

std::optional<std::string> SpoolFolder::WriteTemp(const std::string& final_name, std::span<const uint8_t> bytes,
                                                  std::error_code& error) {
  // The token keeps the names of drivers sharing the folder apart, the counter those of one
  // process; the exclusive creation makes sure no one else's file is ever touched.
  const std::string mark = process_token_.empty() ? std::string() : process_token_ + ".";
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const std::string temp_path = final_name + "." + mark + std::to_string(temp_counter_++) + kTempSuffix;
    const durable::WriteResult written = durable::WriteFile(files_, temp_path, bytes, {.exclusive = true});
    if (written) return temp_path;
    error = written.error;
    if (written.failed_at != durable::Step::kOpen || error != std::errc::file_exists) return std::nullopt;
  }
  return std::nullopt;
}

bool SpoolFolder::Publish(const std::string& temp_path, uint32_t value, std::string& error) {
  // Two messages in one millisecond, or a file left from another month or written by another
  // driver, share a name: the next free value is taken instead of replacing the earlier file.
  error = "no free spool file name";
  for (uint32_t attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    const std::string final_path = prefix_ + Hex(value + attempt) + kExtension;  // wraps in 32 bits
    const std::error_code moved = files_.Publish(temp_path, final_path);
    if (!moved) return true;
    if (moved == std::errc::file_exists) continue;
    error = moved.message();
    break;
  }
  return false;
}

void SpoolFolder::RecoverLeftoverTemps() {
  const std::string folder = FolderPart();
  const std::string name_part = NamePart();
  const std::string folder_prefix = prefix_.substr(0, prefix_.size() - name_part.size());
  std::unique_ptr<FolderListing> listing;
  if (files_.ListFolder(folder, listing)) return;
  std::vector<std::string> leftovers;
  for (std::vector<std::string> names; listing->Next(kListBatch, names); names.clear()) {
    for (const std::string& name : names) {
      if (name.starts_with(name_part) && name.ends_with(kTempSuffix) &&
          name.find(kExtension, name_part.size()) != std::string::npos) {
        // Another driver sharing the folder is writing it right now.
        if (token_alive_ && token_alive_(TokenOfTemp(name))) continue;
        leftovers.push_back(folder_prefix + name);
      }
    }
  }
  PublishLeftovers(leftovers, true);
}

std::string SpoolFolder::TokenOfTemp(const std::string& name) {
  // <final name>.<token>.<counter>.tmp, or <final name>.<counter>.tmp without a token.
  const std::size_t extension = name.find(kExtension);
  if (extension == std::string::npos || !name.ends_with(kTempSuffix)) return {};
  const std::string middle = name.substr(extension + sizeof kExtension - 1,
                                         name.size() - extension - (sizeof kExtension - 1) - (sizeof kTempSuffix - 1));
  // middle: ".<token>.<counter>" or ".<counter>"
  const std::size_t counter = middle.rfind('.');
  if (counter == std::string::npos || counter == 0) return {};
  return middle.substr(1, counter - 1);
}

void SpoolFolder::PublishLeftovers(const std::vector<std::string>& leftovers, bool tell) {
  std::vector<std::string> owed;
  for (const std::string& path : leftovers) {
    // A write cut off by a kill may have left a whole record that was never published: it is
    // a message like any other. A temporary file with a second link was published already.
    std::vector<uint8_t> bytes;
    FileInfo info;
    if (ReadWhole(files_, path, bytes, info) || info.kind != FileKind::kRegular) continue;
    const std::optional<std::size_t> size = bytes.size() >= 4 ? KnownPayloadSize(GetLe32(bytes.data())) : std::nullopt;
    const bool whole = size && bytes.size() == 4 + *size && info.links == 1;
    if (!whole) {
      files_.RemoveIfSame(path, info.id);
      continue;
    }
    const std::string name = path.substr(prefix_.size());
    uint32_t value = 0;
    try {
      value = static_cast<uint32_t>(std::stoul(name.substr(0, name.find('.')), nullptr, 16));
    } catch (...) {
      value = static_cast<uint32_t>(clock_.TickMs());  // any free name will do
    }
    std::string error;
    // A kill between its write and its sync leaves bytes only in the system's cache: synced
    // before the name makes them a record.
    std::unique_ptr<WritableFile> file;
    std::error_code synced = files_.OpenAppend(path, file);
    if (!synced) synced = file->Sync();
    if (file) file->Close();
    if (synced) {
      owed.push_back(path);
      if (tell) reporter_.ReportException("WriteSpoolFile", path + ": not published: " + synced.message());
    } else if (!Publish(path, value, error)) {
      // Left where it is: the replay's next pass tries again.
      owed.push_back(path);
      if (tell) reporter_.ReportException("WriteSpoolFile", path + ": not published: " + error);
    }
  }
  leftovers_owed_ = std::move(owed);
  // Also with nothing published here: a run killed between a publish and its folder sync
  // left a name that only this sync makes safe from a power cut.
  if (const std::error_code error = SyncFolder()) ReportSyncFailure(error);
}

std::optional<std::string> SpoolFolder::FindFirstSpoolFile() const {
  SyncIfOwed();
  const std::string folder = FolderPart();
  const std::string name_part = NamePart();
  const std::string extension = kExtension;
  std::unique_ptr<FolderListing> listing;
  if (files_.ListFolder(folder, listing)) return std::nullopt;
  for (std::vector<std::string> names; listing->Next(kListBatch, names); names.clear()) {
    for (const std::string& name : names) {
      if (name.size() < name_part.size() + extension.size()) continue;
      if (!name.starts_with(name_part) || !EndsWithNoCase(name, extension)) continue;
      const std::string path = prefix_.substr(0, prefix_.size() - name_part.size()) + name;
      if (FileInfo info; !files_.Stat(path, info) && info.kind == FileKind::kFolder) continue;
      return path;
    }
  }
  return std::nullopt;
}

std::optional<SpoolFolder::SpoolFile> SpoolFolder::ReadSpoolFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  FileInfo info;
  if (const std::error_code error = ReadWhole(files_, path, bytes, info)) {
    if (IsGone(error)) return std::nullopt;  // acknowledged and deleted meanwhile
    if (IsTransient(error)) {
      reporter_.ReportException("ReadSpoolFile", path + ": " + error.message());
      return std::nullopt;
    }
    SetAsideUnreadable(path, error.message());
    return std::nullopt;
  }
  if (info.kind != FileKind::kRegular) {
    SetAsideUnreadable(path, "not a regular file");
    return std::nullopt;
  }
  if (bytes.size() < 4) {
    SetAsideUnreadable(path, "shorter than its type code");
    return std::nullopt;
  }
  {
    std::lock_guard lock(read_ids_mutex_);
    // Files read and then deleted by another driver are never removed here: kept bounded.
    if (read_ids_.size() >= kMaxReadIds) read_ids_.clear();
    read_ids_[path] = info.id;
  }
  SpoolFile file;
  file.type = GetLe32(bytes.data());
  file.payload.assign(bytes.begin() + 4, bytes.end());
  return file;
}

bool SpoolFolder::SetAside(const std::string& path, const std::string& why,
                           const std::function<std::string(const std::string& target)>& operator_line) {
  {
    std::lock_guard lock(read_ids_mutex_);
    read_ids_.erase(path);
  }
  std::error_code error;
  for (uint32_t attempt = 0; attempt < 1000; ++attempt) {
    const std::string target = path + kSetAsideSuffix + (attempt == 0 ? std::string() : std::to_string(attempt));
    error = files_.Publish(path, target);
    if (error == std::errc::file_exists) continue;
    if (!error) {
      SyncFolder();  // the new name durable, so no crash brings the file back or loses it
      reporter_.OperatorLog(operator_line(target));
      return true;
    }
    if (IsGone(error)) return false;  // gone meanwhile: nothing left to set aside
    break;
  }
  reporter_.ReportException("SetAside", path + ": " + why + "; not set aside: " + error.message());
  return false;
}

void SpoolFolder::SetAsideUnreadable(const std::string& path, const std::string& why) {
  SetAside(path, why, [&why](const std::string& target) {
    return "Файл спула не читается и отложен: " + target + " (" + why + ")";
  });
}

bool SpoolFolder::SetAsideInvalid(const std::string& path, const std::string& why) {
  return SetAside(path, why, [&why](const std::string& target) {
    return "Файл спула отложен: в нём нет записи (" + why + "): " + target;
  });
}

bool SpoolFolder::SetAsideRefused(const std::string& path) {
  return SetAside(path, "the server ends the connection on its message", [](const std::string& target) {
    return "Файл спула отложен: сервер разрывает соединение на его сообщении: " + target;
  });
}

bool SpoolFolder::RemoveSpoolFile(const std::string& path) {
  std::optional<FileId> read_id;
  {
    std::lock_guard lock(read_ids_mutex_);
    if (const auto found = read_ids_.find(path); found != read_ids_.end()) {
      read_id = found->second;
      read_ids_.erase(found);
    }
  }
  return read_id ? !files_.RemoveIfSame(path, *read_id) : !files_.Remove(path);
}

}  // namespace drv
