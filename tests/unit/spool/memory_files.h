/*
 * Keeps every file as a byte vector in a map guarded by one mutex, and reaches that map through
 * the FileSystem interface with its own writer, reader and listing classes. Tests steer it by
 * setting the public error fields and reading the counters. A Writer's Sync is what moves a file's
 * durable mark. Reads see a copy taken at OpenRead, listings see names taken at ListFolder, and
 * Publish and Replace are not supported.
 */
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"

namespace drv::test {

// A disk in memory for the journal's tests: files as byte strings, each with the part a
// sync has made durable. Crash() keeps only that part. Writes fail with `write_error` while
// it is set.
class MemoryFiles final : public FileSystem {
 public:
  struct File {
    std::vector<uint8_t> bytes;
    // Length of the prefix of bytes that the last successful Sync made durable; Crash cuts the
    // bytes back to it.
    std::size_t durable = 0;
    // Reported by Stat; a newly created or truncated file has 0.
    int64_t modified_ms = 0;
  };

  std::error_code write_error;
  std::error_code folder_sync_error;
  std::error_code truncate_error;  // CreateOrTruncate fails with it while set
  // Counts successful folder syncs only; a call that fails with folder_sync_error leaves it
  // unchanged.
  int folder_syncs = 0;
  std::map<std::string, File> files;
  std::map<std::string, int> locks;
  int syncs = 0;
  uint64_t free = 0;
  uint64_t total = 0;  // 0: the free space is unknown

  void Crash() {
    std::lock_guard lock(mutex_);
    for (auto& [name, file] : files) file.bytes.resize(file.durable);
    locks.clear();
  }

  std::error_code CreateNew(const std::string& path, std::unique_ptr<WritableFile>& file) override {
    std::lock_guard lock(mutex_);
    if (files.contains(path)) return std::make_error_code(std::errc::file_exists);
    files[path];
    file = std::make_unique<Writer>(*this, path);
    return {};
  }
  std::error_code CreateOrTruncate(const std::string& path, std::unique_ptr<WritableFile>& file) override {
    std::lock_guard lock(mutex_);
    if (truncate_error) return truncate_error;
    // Replaces any old entry wholesale, so durable and modified_ms return to 0 along with the
    // bytes.
    files[path] = File{};
    file = std::make_unique<Writer>(*this, path);
    return {};
  }
  std::error_code OpenAppend(const std::string& path, std::unique_ptr<WritableFile>& file) override {
    std::lock_guard lock(mutex_);
    // Fails while write_error is set, so reopening to append after a failed write cannot succeed
    // until the error is cleared. Otherwise the existing bytes are kept.
    if (write_error) return write_error;
    files[path];
    file = std::make_unique<Writer>(*this, path);
    return {};
  }
  std::error_code OpenRead(const std::string& path, std::unique_ptr<ReadableFile>& file) override {
    std::lock_guard lock(mutex_);
    const auto it = files.find(path);
    if (it == files.end()) return std::make_error_code(std::errc::no_such_file_or_directory);
    // The Reader gets a copy of the bytes as they are now, so later writes do not show in it.
    file = std::make_unique<Reader>(it->second.bytes);
    return {};
  }
  std::error_code Publish(const std::string&, const std::string&) override { return Unsupported(); }
  std::error_code Replace(const std::string&, const std::string&) override { return Unsupported(); }
  std::error_code SyncFolder(const std::string&) override {
    std::lock_guard lock(mutex_);
    if (folder_sync_error) return folder_sync_error;
    ++folder_syncs;
    return {};
  }
  // The FileId is ignored: the path is removed whatever file it names.
  std::error_code RemoveIfSame(const std::string& path, const FileId&) override { return Remove(path); }
  std::error_code Remove(const std::string& path) override {
    std::lock_guard lock(mutex_);
    return files.erase(path) ? std::error_code() : std::make_error_code(std::errc::no_such_file_or_directory);
  }
  std::error_code Stat(const std::string& path, FileInfo& info) override {
    std::lock_guard lock(mutex_);
    const auto it = files.find(path);
    if (it == files.end()) return std::make_error_code(std::errc::no_such_file_or_directory);
    info = FileInfo{FileKind::kRegular, it->second.bytes.size(), it->second.modified_ms, {}};
    return {};
  }
  std::error_code CreateFolders(const std::string&) override { return {}; }
  // Names are the paths under `folder` + "/" (flat: no folders inside).
  std::error_code ListFolder(const std::string& folder, std::unique_ptr<FolderListing>& listing) override {
    std::lock_guard lock(mutex_);
    // Turns the folder into a prefix ending in '/': "spool" and "spool/" both give "spool/", while
    // "" or "." lists the paths with no '/'. With "spool/", "spool/a.dd8" lists as "a.dd8" and
    // "spool/x/b" is skipped.
    const std::string start = folder.empty() || folder == "." ? "" : (folder.back() == '/' ? folder : folder + "/");
    std::vector<std::string> names;
    for (const auto& [path, file] : files) {
      if (path.starts_with(start) && path.find('/', start.size()) == std::string::npos) {
        names.push_back(path.substr(start.size()));
      }
    }
    listing = std::make_unique<Listing>(std::move(names));
    return {};
  }
  std::error_code FreeSpace(const std::string&, uint64_t& free_bytes, uint64_t& total_bytes) override {
    // A total of 0 makes the call fail as unsupported. The fields are read without the mutex.
    if (total == 0) return Unsupported();
    free_bytes = free;
    total_bytes = total;
    return {};
  }

 private:
  static std::error_code Unsupported() { return std::make_error_code(std::errc::not_supported); }

  class Writer final : public WritableFile {
   public:
    Writer(MemoryFiles& disk, std::string path) : disk_(disk), path_(std::move(path)) {}
    std::error_code Write(std::span<const uint8_t> data) override {
      std::lock_guard lock(disk_.mutex_);
      auto& bytes = disk_.files[path_].bytes;
      // A 24-byte write under write_error appends 12 bytes and still fails, leaving a torn tail
      // that a later successful Sync would make durable.
      if (disk_.write_error) {
        // Half of it lands, as a torn write would leave it.
        bytes.insert(bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(data.size() / 2));
        return disk_.write_error;
      }
      bytes.insert(bytes.end(), data.begin(), data.end());
      return {};
    }
    std::error_code Sync() override {
      std::lock_guard lock(disk_.mutex_);
      // Fails while write_error is set and leaves the durable mark where it was.
      if (disk_.write_error) return disk_.write_error;
      auto& file = disk_.files[path_];
      file.durable = file.bytes.size();
      ++disk_.syncs;
      return {};
    }
    std::error_code Close() override { return {}; }

   private:
    MemoryFiles& disk_;
    std::string path_;
  };

  class Reader final : public ReadableFile {
   public:
    explicit Reader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
      info_.kind = FileKind::kRegular;
      info_.size = bytes_.size();
    }
    const FileInfo& Info() const override { return info_; }
    std::error_code Read(std::span<uint8_t> buffer, std::size_t& got) override {
      // Returns what is left, up to the buffer's size; a got of 0 with no error marks the end.
      got = std::min(buffer.size(), bytes_.size() - at_);
      std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), got, buffer.begin());
      at_ += got;
      return {};
    }

   private:
    std::vector<uint8_t> bytes_;
    FileInfo info_;
    std::size_t at_ = 0;
  };

  class Listing final : public FolderListing {
   public:
    explicit Listing(std::vector<std::string> names) : names_(std::move(names)) {}
    bool Next(std::size_t max, std::vector<std::string>& names) override {
      // Appends up to max names after any already in the vector and returns true while more
      // remain; e.g. 5 names with max 2 give 2, 2 and 1, returning true, true, false.
      for (std::size_t n = 0; n < max && at_ < names_.size(); ++n) names.push_back(names_[at_++]);
      return at_ < names_.size();
    }
    std::error_code error() const override { return {}; }

   private:
    std::vector<std::string> names_;
    std::size_t at_ = 0;
  };

  // Guards the map for the file, writer and listing calls; tests set the public fields directly,
  // without it.
  std::mutex mutex_;
};

}  // namespace drv::test
