/*
 * A FileSystem wrapper that forwards every call to another one, but can make opens for writing
 * block. Only CreateNew, CreateOrTruncate and OpenAppend go through Pass; reads, renames, removals
 * and queries reach the real file system at once, even while hung. The test calls Hang, starts the
 * code under test, waits with WaitStuck until a writer is blocked, and then calls Return to
 * release it. Hang does not catch a writer that has already passed the check in Pass.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "base/files.h"

namespace drv::test {

// Another file system's files, but while the disk is "hung" every open to write waits, as on a
// hung network file system, until the test lets the disk return.
class HangingFiles final : public FileSystem {
 public:
  explicit HangingFiles(FileSystem& real) : real_(real) {}

  void Hang() {
    std::lock_guard lock(mutex_);
    hung_ = true;
  }
  // notify_all releases every stuck writer at once, and it also wakes WaitStuck callers, which
  // then re-check stuck_.
  void Return() {
    std::lock_guard lock(mutex_);
    hung_ = false;
    changed_.notify_all();
  }
  // Waits (30 s at most) until some writer is stuck in the hung disk.
  bool WaitStuck() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return stuck_ > 0; });
  }

  // Pass comes before delegating, so a blocked open has not touched the real file system, and no
  // file exists until the disk returns.
  std::error_code CreateNew(const std::string& p, std::unique_ptr<WritableFile>& f) override {
    Pass();
    return real_.CreateNew(p, f);
  }
  std::error_code CreateOrTruncate(const std::string& p, std::unique_ptr<WritableFile>& f) override {
    Pass();
    return real_.CreateOrTruncate(p, f);
  }
  std::error_code OpenAppend(const std::string& p, std::unique_ptr<WritableFile>& f) override {
    Pass();
    return real_.OpenAppend(p, f);
  }
  std::error_code OpenRead(const std::string& p, std::unique_ptr<ReadableFile>& f) override { return real_.OpenRead(p, f); }
  std::error_code Publish(const std::string& from, const std::string& to) override { return real_.Publish(from, to); }
  std::error_code Replace(const std::string& from, const std::string& to) override { return real_.Replace(from, to); }
  std::error_code SyncFolder(const std::string& folder) override { return real_.SyncFolder(folder); }
  std::error_code RemoveIfSame(const std::string& p, const FileId& id) override { return real_.RemoveIfSame(p, id); }
  std::error_code Remove(const std::string& p) override { return real_.Remove(p); }
  std::error_code Stat(const std::string& p, FileInfo& info) override { return real_.Stat(p, info); }
  std::error_code CreateFolders(const std::string& folder) override { return real_.CreateFolders(folder); }
  std::error_code ListFolder(const std::string& folder, std::unique_ptr<FolderListing>& listing) override {
    return real_.ListFolder(folder, listing);
  }
  std::error_code FreeSpace(const std::string& folder, uint64_t& free_bytes, uint64_t& total_bytes) override {
    return real_.FreeSpace(folder, free_bytes, total_bytes);
  }

 private:
  // stuck_ counts blocked writers so that WaitStuck can see them, and the notify wakes WaitStuck.
  // The wait re-checks hung_, so a spurious wake-up does not release the writer, and stuck_ drops
  // once it leaves.
  void Pass() {
    std::unique_lock lock(mutex_);
    if (!hung_) return;
    ++stuck_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hung_; });
    --stuck_;
  }

  FileSystem& real_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hung_ = false;
  int stuck_ = 0;
};

}  // namespace drv::test
