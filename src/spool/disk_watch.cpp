#include "spool/disk_watch.h"

namespace drv {
namespace {
constexpr const char kNoticeKey[] = "spool disk low";

std::string Megabytes(uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " МБ"; }
}  // namespace

void SpoolDiskWatch::Check() {
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
  if (files_.FreeSpace(folder_, free_bytes, total_bytes)) return;  // unknown: nothing to tell
  const bool low = free_bytes < kLowBytes || free_bytes * 100 < total_bytes * kLowPercent;
  if (low) {
    // The text stays the same while the space shrinks, so that it is told once.
    notices_.Raise(kNoticeKey, "Мало места на диске спула " + folder_ + ": свободно меньше 1 % или 100 МБ");
  } else {
    notices_.Clear(kNoticeKey, "Место на диске спула снова есть: свободно " + Megabytes(free_bytes));
  }
}

}  // namespace drv
