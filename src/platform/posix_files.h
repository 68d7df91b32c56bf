/*
 * Declares the POSIX implementation of the FileSystem interface; every public method overrides a
 * virtual of the base and none is defined here. Each call reports its outcome as a std::error_code
 * and hands any result back through reference arguments: opened files, folder listings and locks
 * as unique_ptrs, and sizes, file info and link targets as plain values.
 */
#pragma once

#include "base/files.h"

namespace drv {

// The file seam on POSIX. Every descriptor is opened close-on-exec; calls cut short by a
// signal are retried; opening for reading never blocks on a named pipe or a device.
class PosixFiles final : public FileSystem {
 public:
  // The new file object is passed back through the unique_ptr reference, so once it is filled in
  // the caller owns it and it lives only as long as the caller keeps it.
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
  std::error_code ReadLink(const std::string& path, std::string& target) override;
  std::error_code CopyOwnerAndMode(const std::string& from, const std::string& to) override;
  std::error_code RewriteInPlace(const std::string& path, std::span<const uint8_t> data) override;
  std::error_code LockFile(const std::string& path, std::unique_ptr<FileLock>& lock) override;
};

}  // namespace drv
