/*
 * Simulates a disk in memory where names and bytes become durable separately. Each folder keeps
 * its live names, the names last synced, and a pending list of name changes tagged by group. Each
 * shared inode keeps its live bytes and its synced bytes. SimFiles is one process's view: every
 * operation first asks Step, returns Step's error untouched if there is one, and otherwise edits
 * the shared SimDisk. File Sync commits bytes, SyncFolder commits names, and PowerCut decides at
 * random which uncommitted changes survive. Files and Contents show the live state, while
 * DurableFiles shows only what every possible cut would keep.
 */
#include "sim/sim_disk.h"

#include <algorithm>

#include "sim/sim_parts.h"

namespace drv::sim {
namespace {

std::error_code Err(std::errc e) { return std::make_error_code(e); }

// Holds the inode itself rather than the name, so writes still land after the file is moved or
// unlinked.
class SimWritable final : public WritableFile {
 public:
  SimWritable(SimFiles& files, std::shared_ptr<SimDisk::Inode> inode, std::string path)
      : files_(files), inode_(std::move(inode)), path_(std::move(path)) {}
  std::error_code Write(std::span<const uint8_t> data) override {
    if (closed_) return Err(std::errc::bad_file_descriptor);
    if (const std::error_code e = files_.Step(SimFiles::Op::kWrite, path_)) {
      // A failed write may still have put part of its bytes down.
      return e;
    }
    // Always appends at the end. Truncation happens only at open time, in Open.
    inode_->data.insert(inode_->data.end(), data.begin(), data.end());
    inode_->modified_ms = files_.NowMs();
    return {};
  }
  std::error_code Sync() override {
    if (closed_) return Err(std::errc::bad_file_descriptor);
    if (const std::error_code e = files_.Step(SimFiles::Op::kSync, path_)) return e;
    // Commits this file's bytes only. A new or moved name also needs SyncFolder before a cut is
    // sure to keep it.
    inode_->durable_data = inode_->data;
    return {};
  }
  std::error_code Close() override {
    // A second Close succeeds without calling Step. After Close, Write and Sync return
    // bad_file_descriptor.
    if (closed_) return {};
    closed_ = true;
    return files_.Step(SimFiles::Op::kClose, path_);
  }

 private:
  SimFiles& files_;
  std::shared_ptr<SimDisk::Inode> inode_;
  std::string path_;
  bool closed_ = false;
};

class SimReadable final : public ReadableFile {
 public:
  // info_ is a snapshot taken at open, while Read sees the live bytes. The size in Info can
  // therefore differ from what Read returns.
  SimReadable(SimFiles& files, std::shared_ptr<SimDisk::Inode> inode, std::string path, FileInfo info)
      : files_(files), inode_(std::move(inode)), path_(std::move(path)), info_(info) {}
  const FileInfo& Info() const override { return info_; }
  std::error_code Read(std::span<uint8_t> buffer, std::size_t& got) override {
    got = 0;
    if (const std::error_code e = files_.Step(SimFiles::Op::kRead, path_)) return e;
    // Returns success with got 0, which reads as end of file, so a reader of a pipe or other
    // non-regular file never blocks.
    if (inode_->kind != FileKind::kRegular) return {};  // a pipe with no writer: at its end
    // Example: with 10 bytes, position 4 and a 16-byte buffer, got is 6 and position becomes 10.
    // The next Read returns 0. A file cut short after open gives left 0 rather than underflowing.
    const std::size_t left = inode_->data.size() > position_ ? inode_->data.size() - position_ : 0;
    got = std::min(left, buffer.size());
    std::copy_n(inode_->data.begin() + static_cast<std::ptrdiff_t>(position_), got, buffer.begin());
    position_ += got;
    return {};
  }

 private:
  SimFiles& files_;
  std::shared_ptr<SimDisk::Inode> inode_;
  std::string path_;
  FileInfo info_;
  std::size_t position_ = 0;
};

class SimListing final : public FolderListing {
 public:
  explicit SimListing(std::vector<std::string> names) : names_(std::move(names)) {}
  // Appends up to max names to the caller's vector on each call and returns false once all have
  // been handed out. error() is always empty.
  bool Next(std::size_t max, std::vector<std::string>& names) override {
    if (position_ >= names_.size()) return false;
    const std::size_t n = std::min(max, names_.size() - position_);
    names.insert(names.end(), names_.begin() + static_cast<std::ptrdiff_t>(position_),
                 names_.begin() + static_cast<std::ptrdiff_t>(position_ + n));
    position_ += n;
    return true;
  }
  std::error_code error() const override { return {}; }

 private:
  std::vector<std::string> names_;
  std::size_t position_ = 0;
};

FileInfo InfoOf(const SimDisk::Inode& inode) {
  FileInfo info;
  info.kind = inode.kind;
  info.size = inode.data.size();
  info.modified_ms = inode.modified_ms;
  // The id pairs a constant 1 with the inode number. RemoveIfSame compares only the number.
  info.id = FileId{1, inode.number};
  return info;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The disk

std::string SimDisk::Clean(const std::string& folder) {
  // "" becomes ".", and "a/b//" becomes "a/b". "/" stays "/" because the loop never strips the
  // last character.
  std::string clean = folder.empty() ? "." : folder;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

std::string SimDisk::FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "a/b/c" gives "a/b", "/x" gives "/", and "x" gives ".".
  return Clean(path.substr(0, slash + 1));
}

std::string SimDisk::NameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::shared_ptr<SimDisk::Inode> SimDisk::NewInode(FileKind kind, int64_t now_ms) {
  auto inode = std::make_shared<Inode>();
  // Numbers only grow, so a later file under a freed name never has the same id as the file before
  // it.
  inode->number = next_inode_++;
  inode->kind = kind;
  inode->modified_ms = now_ms;
  return inode;
}

// Puts the file in both live and durable names without a pending entry, so it survives any power
// cut. operator[] creates the folder if it is missing.
void SimDisk::PlaceOther(const std::string& path) {
  Folder& folder = folders_[FolderOf(path)];
  auto inode = NewInode(FileKind::kOther, 0);
  folder.names[NameOf(path)] = inode;
  folder.durable_names[NameOf(path)] = inode;
}

void SimDisk::PowerCut() {
  for (auto& [path, folder] : folders_) {
    // Each pending change of names survives or not, whole groups (a move) together.
    std::map<int, bool> kept;
    // Replays the pending changes in order onto a copy of the synced names.
    auto names = folder.durable_names;
    for (const NameChange& change : folder.pending) {
      // The first change of a group draws the coin, and later changes of that group in this folder
      // follow it. The unlink and the link of a move within one folder therefore both happen or
      // neither does.
      auto [it, fresh] = kept.try_emplace(change.group, false);
      if (fresh) it->second = rng_.Chance(0.5);
      if (!it->second) continue;
      if (change.inode) {
        names[change.name] = change.inode;
      } else {
        names.erase(change.name);
      }
    }
    // After the cut, live and durable names agree and nothing is pending.
    folder.names = names;
    folder.durable_names = names;
    folder.pending.clear();
    for (auto& [name, inode] : folder.names) {
      // Unsynced bytes: kept or lost, as the cache had or had not written them.
      if (inode->data != inode->durable_data && !rng_.Chance(0.5)) inode->data = inode->durable_data;
      inode->durable_data = inode->data;
    }
  }
}

std::map<std::string, std::vector<uint8_t>> SimDisk::Files(const std::string& folder) const {
  std::map<std::string, std::vector<uint8_t>> files;
  const auto it = folders_.find(Clean(folder));
  // A missing folder gives an empty map, not an error.
  if (it == folders_.end()) return files;
  for (const auto& [name, inode] : it->second.names) {
    if (inode->kind == FileKind::kRegular) files[name] = inode->data;
  }
  return files;
}

std::optional<std::vector<uint8_t>> SimDisk::Contents(const std::string& path) const {
  const auto folder = folders_.find(FolderOf(path));
  if (folder == folders_.end()) return std::nullopt;
  const auto it = folder->second.names.find(NameOf(path));
  if (it == folder->second.names.end() || it->second->kind != FileKind::kRegular) return std::nullopt;
  return it->second->data;
}

std::map<std::string, std::vector<uint8_t>> SimDisk::DurableFiles(const std::string& folder) const {
  std::map<std::string, std::vector<uint8_t>> files;
  const auto it = folders_.find(Clean(folder));
  if (it == folders_.end()) return files;
  // Example: a file synced and folder-synced, then overwritten by Replace. The durable name now
  // points at a different inode from the live one, so it is left out.
  for (const auto& [name, inode] : it->second.durable_names) {
    // Only what stays whatever the cut: the name synced and the same file still there.
    const auto now = it->second.names.find(name);
    if (inode->kind != FileKind::kRegular || now == it->second.names.end() || now->second != inode) continue;
    files[name] = inode->durable_data;
  }
  return files;
}

// ---------------------------------------------------------------------------------------
// One process's view

void SimFiles::Unlink(SimDisk::Folder& folder, const std::string& name) {
  // Each unlink gets its own group, so a cut decides it independently of other changes.
  folder.names.erase(name);
  folder.pending.push_back({name, nullptr, disk_.NextGroup()});
}

std::error_code SimFiles::Open(const std::string& path, bool exclusive, bool truncate,
                               std::unique_ptr<WritableFile>& file, Op op) {
  // A missing folder gives no_such_file_or_directory. An existing name with exclusive gives
  // file_exists. A non-regular file gives permission_denied.
  if (const std::error_code e = Step(op, path)) return e;
  auto folder_it = disk_.folders().find(SimDisk::FolderOf(path));
  if (folder_it == disk_.folders().end()) return Err(std::errc::no_such_file_or_directory);
  SimDisk::Folder& folder = folder_it->second;
  const std::string name = SimDisk::NameOf(path);
  auto existing = folder.names.find(name);
  std::shared_ptr<SimDisk::Inode> inode;
  if (existing != folder.names.end()) {
    if (exclusive) return Err(std::errc::file_exists);
    inode = existing->second;
    if (inode->kind != FileKind::kRegular) return Err(std::errc::permission_denied);
    // Clears only the live bytes. durable_data keeps the old content until Sync, so a cut can
    // bring it back.
    if (truncate) inode->data.clear();
  } else {
    inode = disk_.NewInode(FileKind::kRegular, NowMs());
    folder.names[name] = inode;
    // A new name is pending until SyncFolder, so PowerCut may drop the whole file.
    folder.pending.push_back({name, inode, disk_.NextGroup()});
  }
  file = std::make_unique<SimWritable>(*this, inode, path);
  return {};
}

std::error_code SimFiles::CreateNew(const std::string& path, std::unique_ptr<WritableFile>& file) {
  return Open(path, true, false, file, Op::kCreate);
}

std::error_code SimFiles::CreateOrTruncate(const std::string& path, std::unique_ptr<WritableFile>& file) {
  return Open(path, false, true, file, Op::kCreate);
}

std::error_code SimFiles::OpenAppend(const std::string& path, std::unique_ptr<WritableFile>& file) {
  return Open(path, false, false, file, Op::kOpenAppend);
}

std::error_code SimFiles::OpenRead(const std::string& path, std::unique_ptr<ReadableFile>& file) {
  if (const std::error_code e = Step(Op::kOpenRead, path)) return e;
  auto folder_it = disk_.folders().find(SimDisk::FolderOf(path));
  if (folder_it == disk_.folders().end()) return Err(std::errc::no_such_file_or_directory);
  const auto it = folder_it->second.names.find(SimDisk::NameOf(path));
  if (it == folder_it->second.names.end()) return Err(std::errc::no_such_file_or_directory);
  // Opens any kind of file, non-regular included. Reads from those then return end of file.
  file = std::make_unique<SimReadable>(*this, it->second, path, InfoOf(*it->second));
  return {};
}

std::error_code SimFiles::Move(const std::string& from, const std::string& to, bool replace, Op op) {
  // Step sees the destination path, not the source.
  if (const std::error_code e = Step(op, to)) return e;
  auto from_folder = disk_.folders().find(SimDisk::FolderOf(from));
  auto to_folder = disk_.folders().find(SimDisk::FolderOf(to));
  if (from_folder == disk_.folders().end() || to_folder == disk_.folders().end()) {
    return Err(std::errc::no_such_file_or_directory);
  }
  const auto source = from_folder->second.names.find(SimDisk::NameOf(from));
  if (source == from_folder->second.names.end()) return Err(std::errc::no_such_file_or_directory);
  const std::string to_name = SimDisk::NameOf(to);
  if (!replace && to_folder->second.names.count(to_name)) return Err(std::errc::file_exists);
  const std::shared_ptr<SimDisk::Inode> inode = source->second;
  // The unlink at the source and the link at the target share one group.
  const int group = disk_.NextGroup();
  from_folder->second.names.erase(source);
  from_folder->second.pending.push_back({SimDisk::NameOf(from), nullptr, group});
  to_folder->second.names[to_name] = inode;
  to_folder->second.pending.push_back({to_name, inode, group});
  return {};
}

std::error_code SimFiles::Publish(const std::string& from, const std::string& to) {
  return Move(from, to, false, Op::kPublish);
}

std::error_code SimFiles::Replace(const std::string& from, const std::string& to) {
  return Move(from, to, true, Op::kReplace);
}

std::error_code SimFiles::SyncFolder(const std::string& folder_path) {
  const std::string clean = SimDisk::Clean(folder_path);
  if (const std::error_code e = Step(Op::kSyncFolder, clean)) return e;
  auto it = disk_.folders().find(clean);
  if (it == disk_.folders().end()) return Err(std::errc::no_such_file_or_directory);
  // Commits every name in this folder at once. File bytes are not touched.
  it->second.durable_names = it->second.names;
  it->second.pending.clear();
  return {};
}

std::error_code SimFiles::RemoveIfSame(const std::string& path, const FileId& id) {
  if (const std::error_code e = Step(Op::kRemove, path)) return e;
  auto folder_it = disk_.folders().find(SimDisk::FolderOf(path));
  if (folder_it == disk_.folders().end()) return Err(std::errc::no_such_file_or_directory);
  const auto it = folder_it->second.names.find(SimDisk::NameOf(path));
  if (it == folder_it->second.names.end()) return Err(std::errc::no_such_file_or_directory);
  // A different file now holding the name is left in place, and file_exists is returned.
  if (it->second->number != id.file) return Err(std::errc::file_exists);
  Unlink(folder_it->second, SimDisk::NameOf(path));
  return {};
}

std::error_code SimFiles::Remove(const std::string& path) {
  if (const std::error_code e = Step(Op::kRemove, path)) return e;
  auto folder_it = disk_.folders().find(SimDisk::FolderOf(path));
  if (folder_it == disk_.folders().end()) return Err(std::errc::no_such_file_or_directory);
  if (!folder_it->second.names.count(SimDisk::NameOf(path))) return Err(std::errc::no_such_file_or_directory);
  Unlink(folder_it->second, SimDisk::NameOf(path));
  return {};
}

std::error_code SimFiles::Stat(const std::string& path, FileInfo& info) {
  if (const std::error_code e = Step(Op::kStat, path)) return e;
  const std::string clean = SimDisk::Clean(path);
  // A path naming a folder is reported as kFolder, with every other field left at its default.
  if (disk_.folders().count(clean)) {
    info = FileInfo{};
    info.kind = FileKind::kFolder;
    return {};
  }
  auto folder_it = disk_.folders().find(SimDisk::FolderOf(path));
  if (folder_it == disk_.folders().end()) return Err(std::errc::no_such_file_or_directory);
  const auto it = folder_it->second.names.find(SimDisk::NameOf(path));
  if (it == folder_it->second.names.end()) return Err(std::errc::no_such_file_or_directory);
  info = InfoOf(*it->second);
  return {};
}

std::error_code SimFiles::CreateFolders(const std::string& folder_path) {
  const std::string clean = SimDisk::Clean(folder_path);
  if (const std::error_code e = Step(Op::kCreateFolders, clean)) return e;
  // Folders live as long as the world; their own names are taken as durable.
  std::string path;
  std::size_t start = 0;
  // Registers every prefix. "a/b/c" creates "a", "a/b" and "a/b/c". Starting the search at start +
  // 1 skips a leading slash, so "/x/y" creates "/x" and "/x/y". Folders never appear in their
  // parent's names, so ListFolder does not show them.
  while (start <= clean.size()) {
    const auto slash = clean.find('/', start + 1);
    path = clean.substr(0, slash == std::string::npos ? clean.size() : slash);
    if (!path.empty()) disk_.folders()[path];
    if (slash == std::string::npos) break;
    start = slash;
  }
  return {};
}

std::error_code SimFiles::ListFolder(const std::string& folder_path, std::unique_ptr<FolderListing>& listing) {
  const std::string clean = SimDisk::Clean(folder_path);
  if (const std::error_code e = Step(Op::kList, clean)) return e;
  auto it = disk_.folders().find(clean);
  if (it == disk_.folders().end()) return Err(std::errc::no_such_file_or_directory);
  std::vector<std::string> names;
  for (const auto& [name, inode] : it->second.names) names.push_back(name);
  // Names in the order the folder's hash puts them, not sorted: the core must not rely on it.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::hash<std::string>{}(a) < std::hash<std::string>{}(b);
  });
  listing = std::make_unique<SimListing>(std::move(names));
  return {};
}

std::error_code SimFiles::FreeSpace(const std::string& folder, uint64_t& free_bytes, uint64_t& total_bytes) {
  if (const std::error_code e = Step(Op::kFreeSpace, folder)) return e;
  // Fixed values, 1 GiB free of 16 GiB, whatever the files hold.
  free_bytes = 1ull << 30;
  total_bytes = 1ull << 34;
  return {};
}

}  // namespace drv::sim
