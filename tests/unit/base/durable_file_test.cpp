/*
 * Checks durable::WriteFile on the machine's POSIX file system. Each failure must name the Step
 * and errc where it failed and leave the right thing at the path. Cases cover exclusive creation,
 * a write cut short by a file-size limit, and copying mode and owner from another file. Each test
 * works in its own temporary folder.
 */
#include "base/durable_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix_files.h"
#include "support/temp_dir.h"

namespace drv::durable {
namespace {

namespace fs = std::filesystem;

PosixFiles files;

std::string Read(const std::string& path) { return test::ReadWholeFile(path); }

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The result converts to true exactly when failed_at is Step::kNone, which the test checks against
// each row.
struct WriteCase {
  const char* name;
  const char* existing;  // nullptr: no file there yet
  bool exclusive;
  Step failed_at;
  std::errc error;  // std::errc{} for none
  const char* after;  // the file's content afterwards; nullptr: no file
};

class WriteFileCase : public testing::TestWithParam<WriteCase> {
 protected:
  test::TempDir dir_;
};

TEST_P(WriteFileCase, WritesOrLeavesTheOldFile) {
  const WriteCase& c = GetParam();
  const std::string path = dir_.Path("f");
  if (c.existing != nullptr) Write(path, c.existing);
  const WriteResult result = WriteFile(files, path, "new", {.exclusive = c.exclusive});
  EXPECT_EQ(result.failed_at, c.failed_at);
  // When a row expects no error, the result's error must be empty as well.
  if (c.error == std::errc{}) {
    EXPECT_FALSE(result.error);
  } else {
    EXPECT_EQ(result.error, c.error);
  }
  EXPECT_EQ(static_cast<bool>(result), c.failed_at == Step::kNone);
  if (c.after == nullptr) {
    EXPECT_FALSE(fs::exists(path));
  } else {
    EXPECT_EQ(Read(path), c.after);
  }
}

// TruncatesOld shows the longer old content replaced entirely by "new". ExclusiveKeepsOld fails at
// open with file_exists and leaves "old" untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFileCase,
    testing::Values(WriteCase{"NewFile", nullptr, false, Step::kNone, std::errc{}, "new"},
                    WriteCase{"TruncatesOld", "older and longer", false, Step::kNone, std::errc{}, "new"},
                    WriteCase{"ExclusiveNew", nullptr, true, Step::kNone, std::errc{}, "new"},
                    WriteCase{"ExclusiveKeepsOld", "old", true, Step::kOpen, std::errc::file_exists, "old"}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// A path that runs through a regular file fails at open with not_a_directory, and StepName gives
// "open" for that step.
TEST(DurableWriteFile, FolderThatIsAFileFailsAtOpen) {
  test::TempDir dir;
  Write(dir.Path("plain"), "x");
  const WriteResult result = WriteFile(files, dir.Path("plain/f"), "new");
  EXPECT_EQ(result.failed_at, Step::kOpen);
  EXPECT_EQ(result.error, std::errc::not_a_directory);
  EXPECT_STREQ(StepName(result.failed_at), "open");
}

// A full disk part-way: the half-written file must not stay behind to be taken for a whole one.
TEST(DurableWriteFile, FailedWriteRemovesThePart) {
  // The soft RLIMIT_FSIZE is lowered to 4 bytes so the write runs past it, and SIGXFSZ is ignored
  // so the process survives and the write fails with file_too_large instead. The limit and handler
  // are restored before any assertion, so a failed check never leaves the process limited.
  test::TempDir dir;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = saved;
  tiny.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const WriteResult result = WriteFile(files, dir.Path("f"), "longer than four bytes");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(result.failed_at, Step::kWrite);
  EXPECT_EQ(result.error, std::errc::file_too_large);
  // An empty folder means neither the final file nor any partial or temporary file remains.
  EXPECT_TRUE(dir.Names().empty());
}

TEST(DurableWriteFile, TakesModeOfAnotherFile) {
  test::TempDir dir;
  Write(dir.Path("model"), "m");
  // Only the permission bits (07777) are compared, since st_mode also holds the file type; 0640 is
  // set on the model so the copied mode is not simply the default.
  ASSERT_EQ(::chmod(dir.Path("model").c_str(), 0640), 0);
  struct stat model {};
  ASSERT_EQ(::stat(dir.Path("model").c_str(), &model), 0);
  ASSERT_TRUE(WriteFile(files, dir.Path("f"), "new", {.owner_like = dir.Path("model")}));
  struct stat written {};
  ASSERT_EQ(::stat(dir.Path("f").c_str(), &written), 0);
  EXPECT_EQ(written.st_mode & 07777, 0640u);
  EXPECT_EQ(written.st_uid, model.st_uid);
}

}  // namespace
}  // namespace drv::durable
