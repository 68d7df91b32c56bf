/*
 * Every FileSystem call forwards unchanged to MachineFiles() except SyncFolder. SyncFolder counts
 * each call and returns io_error while failures_left is positive. This lets code that syncs
 * folders be driven through its failure path while working on real files.
 */
#pragma once

#include <memory>
#include <string>
#include <system_error>

#include "base/files.h"

namespace drv::test {

// The real files, but the folder syncs fail as often as a row asks.
class FailingSyncFiles final : public FileSystem {
 public:
  // Set by a test before the calls. Each SyncFolder call made while it is positive uses one and
  // fails without reaching the disk; at zero the real sync runs.
  int failures_left = 0;
  // Counts every SyncFolder call, failed or not; e.g. failures_left 2 and three calls give syncs
  // 3, and only the last one is real.
  int syncs = 0;

  std::error_code CreateNew(const std::string& p, std::unique_ptr<WritableFile>& f) override { return real.CreateNew(p, f); }
  std::error_code CreateOrTruncate(const std::string& p, std::unique_ptr<WritableFile>& f) override {
    return real.CreateOrTruncate(p, f);
  }
  std::error_code OpenAppend(const std::string& p, std::unique_ptr<WritableFile>& f) override { return real.OpenAppend(p, f); }
  std::error_code OpenRead(const std::string& p, std::unique_ptr<ReadableFile>& f) override { return real.OpenRead(p, f); }
  std::error_code Publish(const std::string& from, const std::string& to) override { return real.Publish(from, to); }
  std::error_code Replace(const std::string& from, const std::string& to) override { return real.Replace(from, to); }
  std::error_code SyncFolder(const std::string& folder) override {
    ++syncs;
    if (failures_left > 0) {
      --failures_left;
      return std::make_error_code(std::errc::io_error);
    }
    return real.SyncFolder(folder);
  }
  std::error_code RemoveIfSame(const std::string& p, const FileId& id) override { return real.RemoveIfSame(p, id); }
  std::error_code Remove(const std::string& p) override { return real.Remove(p); }
  std::error_code Stat(const std::string& p, FileInfo& info) override { return real.Stat(p, info); }
  std::error_code CreateFolders(const std::string& folder) override { return real.CreateFolders(folder); }
  std::error_code ListFolder(const std::string& folder, std::unique_ptr<FolderListing>& listing) override {
    return real.ListFolder(folder, listing);
  }
  std::error_code FreeSpace(const std::string& folder, uint64_t& free_bytes, uint64_t& total_bytes) override {
    return real.FreeSpace(folder, free_bytes, total_bytes);
  }

 private:
  // Bound at construction to MachineFiles(); every override but SyncFolder passes its arguments
  // and its result straight through.
  FileSystem& real = MachineFiles();
};

}  // namespace drv::test
