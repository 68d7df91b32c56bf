#pragma once

// The simulated disk: every folder and file of a world in memory, shared by the drivers of
// that world. Each driver process sees it through its own SimFiles, which can fail any
// step, spend time on it, and is cut off when its process is killed. A power cut keeps what
// the syncs made durable and, of the rest, each write and each name change at random.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"

namespace drv::sim {

class Rng;

class SimDisk {
 public:
  struct Inode {
    uint64_t number = 0;
    FileKind kind = FileKind::kRegular;
    std::vector<uint8_t> data;          // as written
    std::vector<uint8_t> durable_data;  // as of the last sync of the file
    int64_t modified_ms = 0;
  };
  // A change of names in a folder not yet made durable by a sync of that folder.
  struct NameChange {
    std::string name;
    std::shared_ptr<Inode> inode;  // null: the name was removed
    int group = 0;                 // changes of one group survive a power cut together
  };
  struct Folder {
    std::map<std::string, std::shared_ptr<Inode>> names;
    std::map<std::string, std::shared_ptr<Inode>> durable_names;
    std::vector<NameChange> pending;
  };

  explicit SimDisk(Rng& rng) : rng_(rng) {}

  // A power cut: what was not made durable is lost or kept at random.
  void PowerCut();
  // Places a named pipe (or any non-regular file) at `path`.
  void PlaceOther(const std::string& path);

  // For the checker: the regular files of `folder` (no trailing slash) and their contents.
  std::map<std::string, std::vector<uint8_t>> Files(const std::string& folder) const;
  // What a power cut now would surely keep: names synced in their folder with synced data.
  std::map<std::string, std::vector<uint8_t>> DurableFiles(const std::string& folder) const;
  bool FolderExists(const std::string& folder) const { return folders_.count(folder) > 0; }
  // The bytes of a regular file, as they stand.
  std::optional<std::vector<uint8_t>> Contents(const std::string& path) const;

  // Split a path into its folder (no trailing slash) and name.
  static std::string FolderOf(const std::string& path);
  static std::string NameOf(const std::string& path);
  static std::string Clean(const std::string& folder);

  std::map<std::string, Folder>& folders() { return folders_; }
  std::shared_ptr<Inode> NewInode(FileKind kind, int64_t now_ms);
  int NextGroup() { return ++group_; }

 private:
  Rng& rng_;
  std::map<std::string, Folder> folders_;
  uint64_t next_inode_ = 1;
  int group_ = 0;
};

// One process's view of the disk.
class SimFiles final : public FileSystem {
 public:
  enum class Op { kCreate, kOpenAppend, kOpenRead, kWrite, kSync, kClose, kPublish, kReplace, kSyncFolder, kRemove,
                  kStat, kCreateFolders, kList, kRead, kFreeSpace };
  // Decides the fate of every step: an error to inject (empty: it goes ahead). May spend
  // simulated time, which lets other processes run.
  using StepHook = std::function<std::error_code(Op op, const std::string& path)>;

  SimFiles(SimDisk& disk, std::function<int64_t()> now_ms, StepHook hook)
      : disk_(disk), now_ms_(std::move(now_ms)), hook_(std::move(hook)) {}

  // The process has died: every later step fails, open handles included.
  void Revoke() { *alive_ = false; }

  std::error_code CreateNew(const std::string& path, std::unique_ptr<WritableFile>& file) override;
  std::error_code CreateOrTruncate(const std::string& path, std::unique_ptr<WritableFile>& file) override;
  std::error_code OpenAppend(const std::string& path, std::unique_ptr<WritableFile>& file) override;
  std::error_code OpenRead(const std::string& path, std::unique_ptr<ReadableFile>& file) override;
  std::error_code Publish(const std::string& from, const std::string& to) override;
  std::error_code Replace(const std::string& from, const std::string& to) override;
  std::error_code SyncFolder(const std::string& folder) override;
  std::error_code RemoveIfSame(const std::string& path, const FileId& id) override;
  std::error_code Remove(const std::string& path) override;
  std::error_code Stat(const std::string& path, FileInfo& info) override;
  std::error_code CreateFolders(const std::string& folder) override;
  std::error_code ListFolder(const std::string& folder, std::unique_ptr<FolderListing>& listing) override;
  std::error_code FreeSpace(const std::string& folder, uint64_t& free_bytes, uint64_t& total_bytes) override;

  std::error_code Step(Op op, const std::string& path) {
    if (!*alive_) return std::make_error_code(std::errc::io_error);
    return hook_ ? hook_(op, path) : std::error_code();
  }
  SimDisk& disk() { return disk_; }
  int64_t NowMs() const { return now_ms_(); }

 private:
  std::error_code Open(const std::string& path, bool exclusive, bool truncate, std::unique_ptr<WritableFile>& file,
                       Op op);
  std::error_code Move(const std::string& from, const std::string& to, bool replace, Op op);
  void Unlink(SimDisk::Folder& folder, const std::string& name);

  SimDisk& disk_;
  std::function<int64_t()> now_ms_;
  StepHook hook_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace drv::sim
