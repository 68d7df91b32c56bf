#pragma once

#include <cstdint>
#include <string>

#include "base/files.h"
#include "base/operator_notice.h"

namespace drv {

// Tells the operator when the spool's disk runs low, before it is full: under 1 % or under
// 100 MB free. One line when it starts, one when there is room again.
class SpoolDiskWatch {
 public:
  static constexpr uint64_t kLowBytes = 100ull * 1024 * 1024;
  static constexpr uint64_t kLowPercent = 1;
  static constexpr uint64_t kCheckIntervalMs = 10000;

  SpoolDiskWatch(FileSystem& files, std::string folder, OperatorNotices& notices)
      : files_(files), folder_(std::move(folder)), notices_(notices) {}

  // Looks at the free space once (it may wait for a slow disk: not on the main thread).
  void Check();

 private:
  FileSystem& files_;
  std::string folder_;
  OperatorNotices& notices_;
};

}  // namespace drv
