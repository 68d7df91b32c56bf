/*
 * Implements the file seam over the Win32 wide-character API. Each path arrives as Windows-1251
 * text, is converted to UTF-16 and is opened with all sharing modes, so other holders can still
 * read, write, rename or delete it. Handles are owned by a small RAII wrapper inside the readable
 * and writable file objects. GetLastError codes pass through ErrorFromWin32 into portable
 * std::error_code values. File identity (volume serial plus file index) from InfoOf lets
 * RemoveIfSame delete only the file a caller saw before, and folder listings hand out names lazily
 * in batches.
 */
#include "platform/win32_files.h"

#include <windows.h>

#include <vector>

namespace drv {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Must run straight after the failing call, before another API call can overwrite the thread's
// last error.
std::error_code LastError() { return ErrorFromWin32(GetLastError()); }

// Division truncates sub-millisecond steps: 116444736000000000 ticks give 11644473600000 ms and
// thus 0, the Unix epoch; earlier times come out negative.
int64_t UnixMsFromFileTime(const FILETIME& time) {
  const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // 100 ns steps since 1601-01-01; 11644473600 s lie between that and 1970-01-01.
  return static_cast<int64_t>(ticks / 10000) - int64_t{11644473600000};
}

// Only disk files are told apart; pipes, consoles and disk entries flagged as devices are kOther,
// which readers refuse.
FileInfo InfoFromHandle(const BY_HANDLE_FILE_INFORMATION& data, DWORD file_type) {
  FileInfo info;
  if (file_type != FILE_TYPE_DISK) {
    info.kind = FileKind::kOther;
  } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.kind = FileKind::kFolder;
  } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    info.kind = FileKind::kOther;
  } else {
    info.kind = FileKind::kRegular;
  }
  info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.modified_ms = UnixMsFromFileTime(data.ftLastWriteTime);
  info.id.volume = data.dwVolumeSerialNumber;
  info.id.file = (static_cast<uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
  info.links = data.nNumberOfLinks;
  return info;
}

// A handle that is not a disk file gets a default FileInfo and no error, since only disk files are
// asked for their information.
std::error_code InfoOf(HANDLE handle, FileInfo& info) {
  const DWORD type = GetFileType(handle);
  if (type != FILE_TYPE_DISK) {
    info = FileInfo{};
    return {};
  }
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(handle, &data)) return LastError();
  info = InfoFromHandle(data, type);
  return {};
}

// Owns one HANDLE. Close resets it, so the destructor never closes the handle twice, and reports a
// failed CloseHandle to callers that check.
class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  bool Close() {
    if (!valid()) return true;
    const bool closed = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_;
};

class Win32WritableFile final : public WritableFile {
 public:
  explicit Win32WritableFile(HANDLE handle) : handle_(handle) {}
  std::error_code Write(std::span<const uint8_t> data) override {
    std::size_t done = 0;
    // Writes in chunks of at most 1 GiB because WriteFile takes a DWORD count; a successful
    // zero-byte write becomes io_error instead of looping forever.
    while (done < data.size()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
      DWORD written = 0;
      if (!WriteFile(handle_.get(), data.data() + done, chunk, &written, nullptr)) return LastError();
      if (written == 0) return std::make_error_code(std::errc::io_error);
      done += written;
    }
    return {};
  }
  std::error_code Sync() override {
    if (!FlushFileBuffers(handle_.get())) return LastError();
    return {};
  }
  // An explicit close lets the writer see a close failure; the destructor would close silently.
  std::error_code Close() override {
    if (!handle_.Close()) return LastError();
    return {};
  }

 private:
  Handle handle_;
};

class Win32ReadableFile final : public ReadableFile {
 public:
  Win32ReadableFile(HANDLE handle, FileInfo info) : handle_(handle), info_(info) {}
  const FileInfo& Info() const override { return info_; }
  // Folders and other kinds are refused before any read. got = 0 with no error means end of file,
  // and one call reads at most 1 GiB.
  std::error_code Read(std::span<uint8_t> buffer, std::size_t& got) override {
    got = 0;
    if (info_.kind != FileKind::kRegular) return std::make_error_code(std::errc::invalid_argument);
    DWORD read = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (!ReadFile(handle_.get(), buffer.data(), want, &read, nullptr)) return LastError();
    got = read;
    return {};
  }

 private:
  Handle handle_;
  FileInfo info_;
};

class Win32FolderListing final : public FolderListing {
 public:
  // FindFirstFileW already yields the first entry, so it waits in pending_ for the first Next. No
  // match ends the listing without error; other failures stay in error_.
  explicit Win32FolderListing(const std::wstring& pattern) {
    WIN32_FIND_DATAW data{};
    find_ = FindFirstFileW(pattern.c_str(), &data);
    if (find_ == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      // An empty folder has no entries at all (not even "." on a drive's root).
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES) error_ = ErrorFromWin32(error);
      ended_ = true;
      return;
    }
    pending_ = data;
    has_pending_ = true;
  }
  ~Win32FolderListing() override {
    if (find_ != INVALID_HANDLE_VALUE) FindClose(find_);
  }
  // Appends up to max names, skipping "." and "..". With 3 entries and max 2, the calls return
  // true (2 names), true (1 name) and then false, after which error() tells whether a failure cut
  // the walk short.
  bool Next(std::size_t max, std::vector<std::string>& names) override {
    std::size_t added = 0;
    while (added < max && !ended_) {
      if (!has_pending_) {
        if (!FindNextFileW(find_, &pending_)) {
          const DWORD error = GetLastError();
          if (error != ERROR_NO_MORE_FILES) error_ = ErrorFromWin32(error);
          ended_ = true;
          break;
        }
      }
      has_pending_ = false;
      const std::wstring name = pending_.cFileName;
      if (name == L"." || name == L"..") continue;
      names.push_back(Text1251FromWide(name));
      ++added;
    }
    return !ended_ || added > 0;
  }
  std::error_code error() const override { return error_; }

 private:
  HANDLE find_ = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW pending_{};
  bool has_pending_ = false;
  bool ended_ = false;
  std::error_code error_;
};

// The disposition picks create-new, truncate or open-or-create; the access picks plain or
// append-only writing.
std::error_code OpenWritable(const std::string& path, DWORD access, DWORD disposition,
                             std::unique_ptr<WritableFile>& file) {
  const HANDLE handle = CreateFileW(WideFrom1251(path).c_str(), access, kShareAll, nullptr, disposition,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  file = std::make_unique<Win32WritableFile>(handle);
  return {};
}

// "" is the current folder; a name ending in a separator or a drive's colon takes no extra one.
std::wstring FolderPattern(const std::string& folder) {
  std::wstring wide = WideFrom1251(folder);
  // "C:" gives "C:*", "logs" gives "logs\*" and "" gives "*".
  if (!wide.empty() && wide.back() != L'\\' && wide.back() != L'/' && wide.back() != L':') wide += L'\\';
  return wide + L"*";
}

}  // namespace

// Maps common codes to portable errc values; any other code becomes io_error, and its number is
// lost.
std::error_code ErrorFromWin32(unsigned long error) {
  switch (error) {
    case ERROR_SUCCESS:
      return {};
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_SHARING_VIOLATION:
    // Another holder's sharing mode or byte lock, so a later retry may succeed.
    case ERROR_LOCK_VIOLATION:
      return std::make_error_code(std::errc::resource_unavailable_try_again);
    case ERROR_FILE_TOO_LARGE:
      return std::make_error_code(std::errc::file_too_large);
    case ERROR_DIRECTORY:
      return std::make_error_code(std::errc::not_a_directory);
    case ERROR_DIR_NOT_EMPTY:
      return std::make_error_code(std::errc::directory_not_empty);
    case ERROR_FILENAME_EXCED_RANGE:
      return std::make_error_code(std::errc::filename_too_long);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return std::make_error_code(std::errc::not_enough_memory);
    default:
      return std::make_error_code(std::errc::io_error);
  }
}

namespace {

// The first call measures and the second fills. Empty input returns early; a failed measurement
// gives length 0 and an empty result, with no error.
std::wstring WideFrom(UINT code_page, const std::string& text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string TextFrom(UINT code_page, const std::wstring& wide) {
  if (wide.empty()) return {};
  const int length =
      WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length, nullptr, nullptr);
  return text;
}

}  // namespace

std::wstring WideFrom1251(const std::string& text) { return WideFrom(1251, text); }
std::string Text1251FromWide(const std::wstring& text) { return TextFrom(1251, text); }
std::wstring WideFromUtf8(const std::string& text) { return WideFrom(CP_UTF8, text); }
std::string Utf8FromWide(const std::wstring& text) { return TextFrom(CP_UTF8, text); }

// One process-wide instance, built once on first use, even with concurrent callers.
FileSystem& MachineFiles() {
  static Win32FileSystem files;
  return files;
}

std::error_code Win32FileSystem::CreateNew(const std::string& path, std::unique_ptr<WritableFile>& file) {
  return OpenWritable(path, GENERIC_WRITE, CREATE_NEW, file);
}

std::error_code Win32FileSystem::CreateOrTruncate(const std::string& path, std::unique_ptr<WritableFile>& file) {
  return OpenWritable(path, GENERIC_WRITE, CREATE_ALWAYS, file);
}

std::error_code Win32FileSystem::OpenAppend(const std::string& path, std::unique_ptr<WritableFile>& file) {
  // Append-only access: every write lands at the end, whoever else appends meanwhile.
  return OpenWritable(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, file);
}

std::error_code Win32FileSystem::OpenRead(const std::string& path, std::unique_ptr<ReadableFile>& file) {
  // Backup semantics let a folder open too, so that its kind is told rather than an error.
  const HANDLE handle = CreateFileW(WideFrom1251(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  FileInfo info;
  // The raw handle is closed here because no owning object has taken it yet.
  if (const std::error_code error = InfoOf(handle, info)) {
    CloseHandle(handle);
    return error;
  }
  file = std::make_unique<Win32ReadableFile>(handle, info);
  return {};
}

// Without MOVEFILE_REPLACE_EXISTING an existing target fails the move (file_exists), so publishing
// never overwrites; Replace does.
std::error_code Win32FileSystem::Publish(const std::string& from, const std::string& to) {
  if (!MoveFileExW(WideFrom1251(from).c_str(), WideFrom1251(to).c_str(), MOVEFILE_WRITE_THROUGH)) return LastError();
  return {};
}

std::error_code Win32FileSystem::Replace(const std::string& from, const std::string& to) {
  if (!MoveFileExW(WideFrom1251(from).c_str(), WideFrom1251(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return LastError();
  }
  return {};
}

std::error_code Win32FileSystem::SyncFolder(const std::string&) {
  // Moves are written through; creations and removals are the file system's own journal's.
  return {};
}

std::error_code Win32FileSystem::RemoveIfSame(const std::string& path, const FileId& id) {
  // The check and the removal go through one handle, so no other file can slip in between.
  Handle handle(CreateFileW(WideFrom1251(path).c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) return LastError();
  FileInfo info;
  if (const std::error_code error = InfoOf(handle.get(), info)) return error;
  // A different file under that name is reported as file_exists and left in place.
  if (!(info.id == id)) return std::make_error_code(std::errc::file_exists);
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  // Marks the file delete-on-close. The name goes once every handle is closed, so this Close's
  // result is checked too.
  if (!SetFileInformationByHandle(handle.get(), FileDispositionInfo, &disposition, sizeof disposition)) {
    return LastError();
  }
  if (!handle.Close()) return LastError();
  return {};
}

std::error_code Win32FileSystem::Remove(const std::string& path) {
  if (!DeleteFileW(WideFrom1251(path).c_str())) return LastError();
  return {};
}

std::error_code Win32FileSystem::Stat(const std::string& path, FileInfo& info) {
  const std::wstring wide = WideFrom1251(path);
  // Access 0 asks only for metadata, so the open also works on files the caller may not read.
  Handle handle(
      CreateFileW(wide.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (handle.valid()) return InfoOf(handle.get(), info);
  // A file held without delete sharing still has its attributes.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // This fallback leaves id and links at their defaults and never reports kOther.
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return LastError();
  info = FileInfo{};
  info.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::kFolder : FileKind::kRegular;
  info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.modified_ms = UnixMsFromFileTime(data.ftLastWriteTime);
  return {};
}

// Creates each prefix that ends at a separator, then the whole path. "D:\data\logs" skips "D:",
// then creates "D:\data" and "D:\data\logs". An already-existing or access-denied prefix is passed
// over, and the final attribute check decides the result.
std::error_code Win32FileSystem::CreateFolders(const std::string& folder) {
  const std::wstring wide = WideFrom1251(folder);
  for (std::size_t at = 0; at <= wide.size(); ++at) {
    if (at < wide.size() && wide[at] != L'\\' && wide[at] != L'/') continue;
    const std::wstring part = wide.substr(0, at);
    // Skip the empty root, a drive ("C:") and the prefixes of a network name.
    if (part.empty() || part.back() == L':' || part.back() == L'\\' || part.back() == L'/') continue;
    if (!CreateDirectoryW(part.c_str(), nullptr)) {
      const DWORD error = GetLastError();
      if (error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED) return ErrorFromWin32(error);
    }
  }
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
  // A path that exists as a file yields not_a_directory.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

// Only the first lookup's error surfaces here; later failures show up through the listing's
// error().
std::error_code Win32FileSystem::ListFolder(const std::string& folder, std::unique_ptr<FolderListing>& listing) {
  auto walk = std::make_unique<Win32FolderListing>(FolderPattern(folder));
  if (const std::error_code error = walk->error()) return error;
  listing = std::move(walk);
  return {};
}

// The free figure is what this caller may use, which quotas can make smaller than the volume's
// free space; an empty folder means the current one.
std::error_code Win32FileSystem::FreeSpace(const std::string& folder, uint64_t& free_bytes, uint64_t& total_bytes) {
  ULARGE_INTEGER available{};
  ULARGE_INTEGER total{};
  const std::wstring wide = folder.empty() ? std::wstring(L".") : WideFrom1251(folder);
  if (!GetDiskFreeSpaceExW(wide.c_str(), &available, &total, nullptr)) return LastError();
  free_bytes = available.QuadPart;
  total_bytes = total.QuadPart;
  return {};
}

}  // namespace drv
