#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/operator_notice.h"
#include "base/reporting.h"

namespace drv {

// The spool: one file per message, named <prefix><hex time value>.dd8, holding the 4-byte
// little-endian message type and then the payload. The prefix is plain text put in front
// of the name: "spool/" names a folder, "spool" makes names starting with "spool" beside
// it, and an empty prefix means the current directory.
//
// Every operation may run on the main thread and the link thread at once. The folder named
// by the prefix is created when missing, at start and again when a write finds it gone.
//
// Other drivers may share the folder: temporary names carry this process's token and are
// created exclusively, a file is published under a name no file has, and a file is deleted
// only while its name still stands for the file this process read.
class SpoolFolder {
 public:
  using ErrorCodeWriter = std::function<void(int32_t code)>;

  static constexpr const char kExtension[] = ".dd8";
  // Suffixes that keep a file out of the replay: one being written, one that can't be read.
  static constexpr const char kTempSuffix[] = ".tmp";
  static constexpr const char kSetAsideSuffix[] = ".bad";
  static constexpr int32_t kNameErrorCode = 11;

  struct SpoolFile {
    uint32_t type = 0;
    std::vector<uint8_t> payload;
  };

  // What a quiet write has to tell; the caller reports it when it holds no lock.
  struct WriteNotes {
    std::string path;            // the name tried, for the report
    std::string error;           // why it failed; empty when written
    std::string created_folder;  // the spool folder had to be created
  };

  // When the folder is made ready: creating it when missing and recovering leftover
  // temporary files may wait for the disk, so a caller that must not wait asks for kLater
  // and calls Prepare() on a thread that may.
  enum class Preparation { kNow, kLater };

  // Whether the process whose token a temporary file's name carries still runs: its
  // temporary files are its writes in progress, never leftovers.
  using TokenAliveFn = std::function<bool(const std::string& process_token)>;

  // An empty `write_error_code` writes to the error list file. `process_token` is unique to
  // this process among those sharing the folder (the host's process id and a random number).
  SpoolFolder(FileSystem& files, const Clock& clock, std::string prefix, Reporter& reporter,
              ErrorCodeWriter write_error_code = {}, std::string process_token = {},
              Preparation preparation = Preparation::kNow);

  // Creates the folder when missing and publishes or removes leftover temporary files of
  // ended runs; the folder is synced after.
  void Prepare();
  // Without it every leftover counts as an ended run's. Set before Prepare().
  void SetTokenAlive(TokenAliveFn token_alive) { token_alive_ = std::move(token_alive); }
  // The process token in a temporary file's name; empty when it carries none.
  static std::string TokenOfTemp(const std::string& name);

  // ((day × 86400 + h × 3600 + m × 60 + s) × 1000 + ms) as unsigned 32-bit, upper-case hex,
  // no leading zeros. Throws std::invalid_argument for a time that is no date.
  static std::string SpoolName(DateTime when);

  // Stores one message under a name no other spool file has. The file appears under its
  // .dd8 name only once complete and on disk. False (reported) when it could not be stored.
  // Inside a batch the folder holding the new name is synced once, when the batch commits.
  bool WriteSpoolFile(uint32_t type, std::span<const uint8_t> payload);
  // The same, telling the caller instead of the reporter (error code 11 is still written).
  bool WriteQuietly(uint32_t type, std::span<const uint8_t> payload, WriteNotes& notes);

  // The records of one received packet are many files written in one go: they share one
  // sync of the folder. Batches nest and belong to the thread that began them: another
  // thread's writes are synced as they come. CommitBatch tells whether the folder sync the
  // batch owed failed (the files are written, their names not yet safe from a power cut).
  void BeginBatch();
  std::error_code CommitBatch();
  class Batch {
   public:
    explicit Batch(SpoolFolder& folder) : folder_(folder) { folder_.BeginBatch(); }
    ~Batch() { folder_.CommitBatch(); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    SpoolFolder& folder_;
  };

  // Path (prefix + name) of the first *.dd8 entry the folder listing yields, hidden files
  // included; not sorted. The extension matches in any case (1CC3B272.DD8).
  std::optional<std::string> FindFirstSpoolFile() const;

  // Reads one spool file, opened without blocking. A file that exists but can never be read
  // (no regular file, shorter than the type code, unreadable) is renamed aside so the files
  // behind it still go; nullopt then, and also when the file has gone meanwhile. The file's
  // identity is kept for RemoveSpoolFile.
  std::optional<SpoolFile> ReadSpoolFile(const std::string& path);

  // True when the file existed and was deleted. A file read by ReadSpoolFile is deleted only
  // while the name still stands for that same file: another driver sharing the folder may
  // have sent and deleted it and published a new one under its name since.
  bool RemoveSpoolFile(const std::string& path);

  // Renames a file whose message the server keeps refusing to the set-aside name, with an
  // operator line naming it. True when it was moved.
  bool SetAsideRefused(const std::string& path);
  // Renames a file that holds no record the server knows (`why` says what is wrong) to the
  // set-aside name, with an operator line naming it. True when it was moved.
  bool SetAsideInvalid(const std::string& path, const std::string& why);

  // Leftover temporary files the start could not publish (the folder refused) are tried
  // again. Called by the one thread that replays the folder.
  void RetryLeftoverTemps() {
    if (!leftovers_owed_.empty()) PublishLeftovers(std::exchange(leftovers_owed_, {}), false);
  }

  const std::string& Prefix() const { return prefix_; }
  FileSystem& files() { return files_; }
  // The folder the prefix names and the start of every spool file's name there (SplitPrefix).
  std::string FolderPart() const;
  std::string NamePart() const;

 private:
  struct BatchState {
    int depth = 0;
    bool sync_due = false;
  };

  // Creates the folder of the prefix when it is missing; its path when it had to.
  std::optional<std::string> EnsureFolder() const;
  // Leftover temporary files: a whole record is published, a partial one removed.
  void RecoverLeftoverTemps();
  // Publishes those of `leftovers` that hold a whole record and removes the rest; the folder
  // is synced after. A failure is told when `tell` (once, not on every retry).
  void PublishLeftovers(const std::vector<std::string>& leftovers, bool tell);
  // Writes `bytes` under a new temporary name for `final_name`; the name used, or nothing
  // with `error` set.
  std::optional<std::string> WriteTemp(const std::string& final_name, std::span<const uint8_t> bytes,
                                       std::error_code& error);
  bool Publish(const std::string& temp_path, uint32_t value, std::string& error);
  // Syncs the folder, trying again at once a few times; on failure a sync stays owed and
  // the next write or listing tries again.
  std::error_code SyncFolder() const;
  void SyncIfOwed() const;
  void ReportSyncFailure(const std::error_code& error) const;
  void Report(const WriteNotes& notes);
  void SetAsideUnreadable(const std::string& path, const std::string& why);
  // Moves `path` to a free set-aside name; `operator_line` gets the new name. False when the
  // file could not be moved (or had gone).
  bool SetAside(const std::string& path, const std::string& why,
                const std::function<std::string(const std::string& target)>& operator_line);

  FileSystem& files_;
  const Clock& clock_;
  std::string prefix_;
  std::string process_token_;
  TokenAliveFn token_alive_;
  Reporter& reporter_;
  // A folder that will not sync fails every write alike: told once, counted, told when it syncs.
  mutable OperatorNotices notices_{[this](const std::string& text) { reporter_.OperatorLog(text); }};
  ErrorCodeWriter write_error_code_;
  std::mutex batch_mutex_;
  std::map<std::thread::id, BatchState> batches_;
  std::atomic<uint64_t> temp_counter_{0};
  mutable std::atomic<bool> sync_owed_{false};
  std::vector<std::string> leftovers_owed_;
  mutable std::mutex folder_mutex_;  // one thread creates a missing folder and tells of it
  std::mutex read_ids_mutex_;
  // The identity of each file read and not yet deleted or set aside, by path.
  std::map<std::string, FileId> read_ids_;
};

}  // namespace drv
