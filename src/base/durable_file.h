#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/files.h"

// Files that survive a crash or a power cut whole: written beside their final name, synced,
// then moved into place (FileSystem::Replace or Publish), and the folder synced
// (FileSystem::SyncFolder) so that the new name lasts too.
namespace drv::durable {

struct NewFile {
  // Fail when a file of that name exists instead of emptying it.
  bool exclusive = false;
  // Take this file's owner, group and permissions ("" for none).
  std::string owner_like = {};
  // Sync the data before the file is closed.
  bool sync = true;
};

enum class Step { kNone, kOpen, kOwner, kWrite, kSync, kClose };

struct WriteResult {
  Step failed_at = Step::kNone;
  std::error_code error;  // of the failed step
  explicit operator bool() const { return failed_at == Step::kNone; }
};

// "open", "owner", "write", "sync" or "close".
const char* StepName(Step step);

// Creates `path`, writes all of `data` and (by default) syncs it. A file it created and
// could not finish is removed; a failed open leaves nothing.
WriteResult WriteFile(FileSystem& files, const std::string& path, std::span<const uint8_t> data,
                      const NewFile& how = {});
WriteResult WriteFile(FileSystem& files, const std::string& path, std::string_view data, const NewFile& how = {});

}  // namespace drv::durable
