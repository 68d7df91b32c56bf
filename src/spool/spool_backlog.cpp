/*
 * Counts the spool backlog in one pass over the folder of the spool prefix, read in batches. It
 * tallies the *.dd8 regular files and their oldest modification time, and separately the *.dd8.bad
 * files. When the folder cannot be listed, only folder_readable is cleared.
 */
#include "spool/spool_backlog.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

namespace drv {
namespace {

bool EndsWithIgnoringCase(std::string_view name, std::string_view tail) {
  if (name.size() < tail.size()) return false;
  // Compares the tail against the name's last tail.size() characters; the unsigned char cast keeps
  // std::tolower defined for bytes above 127.
  return std::equal(tail.begin(), tail.end(), name.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                    });
}

// Folder entries read at a time.
constexpr std::size_t kListBatch = 256;

}  // namespace

double UnixNowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

SpoolBacklogScan ScanSpoolBacklog(FileSystem& files, const std::string& prefix, double now_unix_seconds) {
  const auto [folder, folder_prefix, name_part] = SplitPrefix(prefix);

  SpoolBacklogScan scan;
  std::unique_ptr<FolderListing> listing;
  if (files.ListFolder(folder, listing)) {
    scan.folder_readable = false;
    return scan;
  }
  bool any = false;
  int64_t oldest_ms = 0;
  for (std::vector<std::string> names; listing->Next(kListBatch, names); names.clear()) {
    for (const std::string& name : names) {
      // Shorter than the name part plus four characters, a name cannot hold the prefix and ".dd8".
      if (name.size() < name_part.size() + 4 || !name.starts_with(name_part)) continue;
      if (EndsWithIgnoringCase(name, ".dd8.bad")) {
        ++scan.set_aside;
        continue;
      }
      if (!EndsWithIgnoringCase(name, ".dd8")) continue;
      FileInfo info;
      // A file acknowledged and deleted since the listing simply does not count.
      if (files.Stat(folder_prefix + name, info) || info.kind != FileKind::kRegular) continue;
      ++scan.files;
      // The `any` flag lets the first file set oldest_ms whatever its value.
      if (!any || info.modified_ms < oldest_ms) oldest_ms = info.modified_ms;
      any = true;
    }
  }
  // A file stamped after now, such as 5 s ahead, gives 0 rather than -5.
  if (any) scan.oldest_age_seconds = std::max(0.0, now_unix_seconds - static_cast<double>(oldest_ms) / 1000.0);
  return scan;
}

}  // namespace drv
