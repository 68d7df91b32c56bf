#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

// The file seam: every file and folder step the core takes, one primitive at a time, so that
// the order of writes, syncs and moves the core issues is exactly what an implementation
// sees. POSIX and Win32 implement it in platform/; the simulator has a disk of its own that
// fails any step and, at a crash, keeps only what the syncs made durable.
//
// Errors are std::error_code values of the generic category (std::errc), the same on every
// system: file_exists, no_such_file_or_directory, no_space_on_device, io_error,
// permission_denied, file_too_large, resource_unavailable_try_again, ...
// Paths are Windows-1251 byte strings, as the configuration gives them.
namespace drv {

// Which file a name stood for when it was looked at: device and inode, or the Windows file ID.
struct FileId {
  uint64_t volume = 0;
  uint64_t file = 0;
  // When the file was made (nanoseconds since 1970), where the system tells (0 elsewhere): a
  // file system hands a deleted file's number to the next new file at once.
  int64_t made_ns = 0;
  bool operator==(const FileId&) const = default;
};

enum class FileKind { kRegular, kFolder, kOther };

struct FileInfo {
  FileKind kind = FileKind::kOther;
  uint64_t size = 0;
  // Milliseconds since 1970-01-01 UTC.
  int64_t modified_ms = 0;
  FileId id;
  // Names the file has (hard links); 1 where a system has no such notion.
  uint64_t links = 1;
};

// A file open for writing. Closing without Close() (destruction) closes it too, ignoring
// errors.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data` at the end of what this handle wrote (or of the file, when opened
  // to append).
  virtual std::error_code Write(std::span<const uint8_t> data) = 0;
  // Makes what was written durable.
  virtual std::error_code Sync() = 0;
  virtual std::error_code Close() = 0;
};

// A file open for reading: opened without blocking, so a named pipe or a device answers at
// once and tells its kind instead of waiting for a writer.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  virtual const FileInfo& Info() const = 0;
  // Reads up to buffer.size() bytes at the current position; `got` 0 means the end.
  virtual std::error_code Read(std::span<uint8_t> buffer, std::size_t& got) = 0;
};

// Walks one folder a batch at a time, from where the previous batch stopped. Entries made or
// removed during the walk may or may not be seen. Names only (no folder part), "." and ".."
// left out.
class FolderListing {
 public:
  virtual ~FolderListing() = default;
  // Appends up to `max` names to `names`; false at the end of the folder or on an error
  // (error() tells which).
  virtual bool Next(std::size_t max, std::vector<std::string>& names) = 0;
  virtual std::error_code error() const = 0;
};

// Holds an exclusive lock on one file for as long as it lives.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// A name prefix (as the spool's PathForSoob) is plain text put in front of a name: up to its
// last separator it names a folder, the rest starts every name made with it. Separators are
// '/' and, where the system writes paths with it, '\\'.
struct PrefixParts {
  std::string folder;         // "." when the prefix names no folder
  std::string folder_prefix;  // the prefix up to and with its last separator; "" when none
  std::string name_part;      // what follows it
};
inline PrefixParts SplitPrefix(const std::string& prefix) {
  constexpr bool kBackslashSeparates =
#ifdef _WIN32
      true;
#else
      false;
#endif
  const auto slash = prefix.find_last_of(kBackslashSeparates ? "/\\" : "/");
  if (slash == std::string::npos) return {".", "", prefix};
  return {prefix.substr(0, slash + 1), prefix.substr(0, slash + 1), prefix.substr(slash + 1)};
}

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates `path`, failing with file_exists when the name exists.
  virtual std::error_code CreateNew(const std::string& path, std::unique_ptr<WritableFile>& file) = 0;
  // Creates `path` or empties an existing one.
  virtual std::error_code CreateOrTruncate(const std::string& path, std::unique_ptr<WritableFile>& file) = 0;
  // Opens `path` to append, creating it when missing.
  virtual std::error_code OpenAppend(const std::string& path, std::unique_ptr<WritableFile>& file) = 0;
  // Opens for reading without blocking; Info() then tells the kind and size of what opened.
  virtual std::error_code OpenRead(const std::string& path, std::unique_ptr<ReadableFile>& file) = 0;

  // Gives `from` the name `to`, never replacing an existing `to` (file_exists then).
  virtual std::error_code Publish(const std::string& from, const std::string& to) = 0;
  // Gives `from` the name `to`, replacing an existing `to` in one step.
  virtual std::error_code Replace(const std::string& from, const std::string& to) = 0;
  // Makes the names made or removed in `folder` durable ("" is the current folder). A system
  // that cannot sync a folder, or makes moves durable by themselves, counts it as done.
  virtual std::error_code SyncFolder(const std::string& folder) = 0;

  // Removes `path` when it is still the file `id` names; no_such_file_or_directory when the
  // name is gone, file_exists when it now names another file.
  virtual std::error_code RemoveIfSame(const std::string& path, const FileId& id) = 0;
  virtual std::error_code Remove(const std::string& path) = 0;
  // Information about `path` itself (a symbolic link is followed).
  virtual std::error_code Stat(const std::string& path, FileInfo& info) = 0;
  // Creates `folder` and its missing parents; an existing folder is no error.
  virtual std::error_code CreateFolders(const std::string& folder) = 0;
  virtual std::error_code ListFolder(const std::string& folder, std::unique_ptr<FolderListing>& listing) = 0;
  // Bytes free to this process on the file system holding `folder`, and its size.
  virtual std::error_code FreeSpace(const std::string& folder, uint64_t& free_bytes, uint64_t& total_bytes) = 0;

  // Steps for keeping a file that other tools edit too (the settings file). A system
  // without the notion keeps the defaults.

  // The target `path` names when it is a symbolic link (as stored: may be relative to the
  // link's folder); invalid_argument when it is no link.
  virtual std::error_code ReadLink(const std::string& path, std::string& target) {
    (void)path;
    (void)target;
    return std::make_error_code(std::errc::invalid_argument);
  }
  // Gives `to` the owner, group and permissions of `from` (owner first: a change of owner
  // clears set-id bits).
  virtual std::error_code CopyOwnerAndMode(const std::string& from, const std::string& to) {
    (void)from;
    (void)to;
    return {};
  }
  // Rewrites `path` where it stands (same identity, links, owner and permissions), created
  // when missing, and syncs it. Where the system can, the room for a longer content is
  // taken first, so a full disk fails before any old byte is overwritten.
  virtual std::error_code RewriteInPlace(const std::string& path, std::span<const uint8_t> data) {
    std::unique_ptr<WritableFile> file;
    std::error_code error = CreateOrTruncate(path, file);
    if (!error) error = file->Write(data);
    if (!error) error = file->Sync();
    const std::error_code closed = file ? file->Close() : std::error_code();
    return error ? error : closed;
  }
  // Locks `path` (created when missing) against other processes for as long as `lock` lives,
  // without waiting: resource_unavailable_try_again while another process holds it. The lock
  // ends with the process, however it ends. A system without locks says not_supported.
  virtual std::error_code LockFile(const std::string& path, std::unique_ptr<FileLock>& lock) {
    (void)path;
    (void)lock;
    return std::make_error_code(std::errc::not_supported);
  }
};

// The machine's own file system (platform/posix_files.cpp), for callers that are not yet
// handed one.
FileSystem& MachineFiles();

}  // namespace drv
