#pragma once

#include <string>
#include <system_error>

#include "base/files.h"

namespace drv {

// The file seam over the Win32 file API. Every file is opened in binary (no text-mode line
// ends), names are Windows-1251 and converted to UTF-16, moves are MoveFileExW with
// MOVEFILE_WRITE_THROUGH, so a folder needs no sync of its own. Every name of a folder is
// listed (folders too): the caller filters by the exact extension, since the system's own
// wildcard "*.dd8" also matches "x.dd8x" through its short names.
class Win32FileSystem final : public FileSystem {
 public:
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
};

// The system's error code (GetLastError) as the seam's portable one.
std::error_code ErrorFromWin32(unsigned long error);

// Windows-1251 to UTF-16 and back: the text of every file name.
std::wstring WideFrom1251(const std::string& text);
std::string Text1251FromWide(const std::wstring& text);
// UTF-8 to UTF-16 and back: the operator's texts.
std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::wstring& text);

}  // namespace drv
