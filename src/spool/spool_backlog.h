#pragma once

#include <cstddef>
#include <string>

#include "base/files.h"

namespace drv {

// What waits in the spool folder: the *.dd8 files under the spool prefix (the extension in
// any letter case; files being written or set aside do not count, nor anything that is no
// regular file).
struct SpoolBacklogScan {
  std::size_t files = 0;
  double oldest_age_seconds = 0;  // of the oldest file's modification time; 0 without files
  std::size_t set_aside = 0;      // *.dd8.bad: files the replay will not send
  bool folder_readable = true;
  bool known = true;  // false while the first count of the folder still runs: the figures say nothing yet
};

// Lists the folder of `prefix` (as the spool uses it: "spool/" a folder, "" the working
// folder) once. `now_unix_seconds` is the wall time the ages are taken against.
SpoolBacklogScan ScanSpoolBacklog(FileSystem& files, const std::string& prefix, double now_unix_seconds);

// The wall time in seconds since 1970, as file modification times are given.
double UnixNowSeconds();

}  // namespace drv
