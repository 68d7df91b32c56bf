/*
 * Checks ScanSpoolBacklog against a real temporary folder read through PosixFiles. Each test
 * back-dates files with Make relative to the fixed kNow and passes that same kNow to the scan, so
 * the reported oldest age comes out exact. The scan result gives whether the folder could be read,
 * the count of spool files and the age of the oldest.
 */
#include "spool/spool_backlog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/posix_files.h"
#include "support/temp_dir.h"

namespace drv {
namespace {

namespace fs = std::filesystem;

class SpoolBacklogTest : public testing::Test {
 protected:
  // A file whose modification time lies `age_seconds` before kNow.
  void Make(const std::string& name, double age_seconds) {
    const std::string path = dir_.Path(name);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
    const double when = kNow - age_seconds;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
    // The fraction of a second goes to tv_nsec and both times are set alike. For the whole-second
    // ages used here it is 0: age 30 gives tv_sec 1'799'999'970 and tv_nsec 0.
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((when - static_cast<double>(times[0].tv_sec)) * 1e9);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  static constexpr double kNow = 1'800'000'000.0;
  test::TempDir dir_;
  PosixFiles files_;
};

TEST_F(SpoolBacklogTest, CountsSpoolFilesUnderThePrefixAndTheOldestAge) {
  Make("spool/3B880A60.dd8", 30);
  Make("spool/3B880A61.DD8", 7200);  // the extension in any case
  Make("spool/3B880A62.Dd8", 5);
  Make("spool/3B880A63.dd8.tmp", 99999);   // being written
  Make("spool/3B880A64.dd8.bad", 99999);   // set aside
  Make("spool/notes.txt", 99999);
  fs::create_directories(dir_.Path("spool/folder.dd8"));
  // Only the three .dd8 names count. The .tmp, .bad and .txt files and the folder named like a
  // spool file are skipped, so the oldest age is 7200 rather than 99999.
  const SpoolBacklogScan scan = ScanSpoolBacklog(files_, dir_.Path("spool/"), kNow);
  EXPECT_TRUE(scan.folder_readable);
  EXPECT_EQ(scan.files, 3u);
  EXPECT_NEAR(scan.oldest_age_seconds, 7200, 0.01);
}

TEST_F(SpoolBacklogTest, NamePrefixLimitsTheFiles) {
  Make("soob1.dd8", 10);
  Make("soob2.dd8", 20);
  Make("other.dd8", 500);
  // other.dd8 is older but lies outside the prefix soob, so it moves neither the count nor the
  // age.
  const SpoolBacklogScan scan = ScanSpoolBacklog(files_, dir_.Path("soob"), kNow);
  EXPECT_EQ(scan.files, 2u);
  EXPECT_NEAR(scan.oldest_age_seconds, 20, 0.01);
}

TEST_F(SpoolBacklogTest, EmptyOrMissingFolder) {
  const SpoolBacklogScan empty = ScanSpoolBacklog(files_, dir_.Path("") + "/", kNow);
  EXPECT_EQ(empty.files, 0u);
  EXPECT_EQ(empty.oldest_age_seconds, 0);
  EXPECT_TRUE(empty.folder_readable);
  // A missing folder is told apart from an empty one only by folder_readable; both count no files.
  const SpoolBacklogScan missing = ScanSpoolBacklog(files_, dir_.Path("none/"), kNow);
  EXPECT_EQ(missing.files, 0u);
  EXPECT_FALSE(missing.folder_readable);
}

// A file with a modification time ahead of the clock (the clock was set back) is no age below 0.
TEST_F(SpoolBacklogTest, FutureFileHasAgeZero) {
  // A negative age puts the file 60 seconds after kNow, so its raw age would be -60.
  Make("a.dd8", -60);
  EXPECT_EQ(ScanSpoolBacklog(files_, dir_.Path("") + "/", kNow).oldest_age_seconds, 0);
}

}  // namespace
}  // namespace drv
