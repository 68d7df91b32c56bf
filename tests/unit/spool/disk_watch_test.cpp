/*
 * Feeds SpoolDiskWatch a run of free-space readings and checks that it sends one notice when space
 * turns low and one when there is room again.
 */
#include "spool/disk_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_files.h"

namespace drv {
namespace {

constexpr uint64_t kMb = 1024 * 1024;

TEST(SpoolDiskWatch, ToldOnceWhenLowAndOnceWhenThereIsRoomAgain) {
  test::MemoryFiles disk;
  std::vector<std::string> lines;
  OperatorNotices notices{[&](const std::string& text) { lines.push_back(text); }};
  SpoolDiskWatch watch(disk, "spool/", notices);

  struct Reading {
    uint64_t free;
    uint64_t total;
    std::size_t lines_after;
  };
  // Worked: 900 MB of 100000 MB is 0.9 %, so it counts as low even though it is far above 100 MB.
  // A total of 0 makes FreeSpace fail, so nothing is said.
  const std::vector<Reading> readings{
      {0, 0, 0},                      // unknown: nothing
      {500 * kMb, 1000 * kMb, 0},     // plenty
      {99 * kMb, 1000 * kMb, 1},      // under 100 MB
      {50 * kMb, 1000 * kMb, 1},      // still low: counted, not told
      {150 * kMb, 1000 * kMb, 2},     // room again
      {900 * kMb, 100000 * kMb, 3},   // under 1 % of a big disk
      {2000 * kMb, 100000 * kMb, 4},  // room again
  };
  for (const Reading& reading : readings) {
    disk.free = reading.free;
    disk.total = reading.total;
    watch.Check();
    EXPECT_EQ(lines.size(), reading.lines_after) << reading.free / kMb << " of " << reading.total / kMb;
  }
  EXPECT_NE(lines[0].find("spool/"), std::string::npos);
}

}  // namespace
}  // namespace drv
