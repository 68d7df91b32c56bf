/*
 * Exercises PosixFiles, the POSIX implementation of the FileSystem seam, against a real temporary
 * folder. It covers creating, reading, naming, removing and listing files and folders, and the
 * rewrite steps used for the settings file. Every operation reports failure as a std::error_code
 * that is false on success. The tests compare it with std::errc values, which pins how each errno
 * maps to a portable condition.
 */
#include "platform/posix_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace drv {
namespace {

namespace fs = std::filesystem;

// Views the string's bytes as uint8_t without copying; the view is valid only as long as text is.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::string Get(const std::string& path) { return test::ReadWholeFile(path); }

class PosixFilesTest : public testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Path(name); }

  // Opens with `open` and writes `text` through the seam; the first error met.
  template <typename Open>
  std::error_code WriteThrough(Open open, const std::string& path, std::string_view text) {
    // open is a pointer to a FileSystem member such as CreateNew, called on the PosixFiles
    // instance. Each step returns early with its own error so the test sees which stage failed,
    // and Close runs only after a successful Sync.
    std::unique_ptr<WritableFile> file;
    if (const std::error_code error = (files_.*open)(path, file)) return error;
    if (const std::error_code error = file->Write(Bytes(text))) return error;
    if (const std::error_code error = file->Sync()) return error;
    return file->Close();
  }

  // Expects the stat to succeed; if it fails, the id returned is whatever a default FileInfo
  // holds.
  FileId IdOf(const std::string& path) {
    FileInfo info;
    EXPECT_FALSE(files_.Stat(path, info));
    return info.id;
  }

  test::TempDir dir_;
  PosixFiles files_;
};

// --- creating and writing ---------------------------------------------------------

TEST_F(PosixFilesTest, CreateNewNeverTouchesAnExistingFile) {
  // A false error_code means the whole open, write, sync and close chain succeeded.
  EXPECT_FALSE(WriteThrough(&FileSystem::CreateNew, Path("f"), "first"));
  // The second CreateNew must fail with EEXIST and leave the first content intact.
  EXPECT_EQ(WriteThrough(&FileSystem::CreateNew, Path("f"), "second"), std::errc::file_exists);
  EXPECT_EQ(Get(Path("f")), "first");

  // OpenAppend adds to the end of an existing file and, as g shows below, creates a missing one.
  EXPECT_FALSE(WriteThrough(&FileSystem::OpenAppend, Path("f"), "+more"));
  EXPECT_EQ(Get(Path("f")), "first+more");
  EXPECT_FALSE(WriteThrough(&FileSystem::CreateOrTruncate, Path("f"), "new"));
  EXPECT_EQ(Get(Path("f")), "new");
  EXPECT_FALSE(WriteThrough(&FileSystem::OpenAppend, Path("g"), "made"));
  EXPECT_EQ(Get(Path("g")), "made");

  // A missing parent folder is reported as an error; it is not created.
  EXPECT_EQ(WriteThrough(&FileSystem::CreateNew, Path("none/f"), "x"), std::errc::no_such_file_or_directory);
}

TEST_F(PosixFilesTest, DescriptorsAreClosedOnExec) {
  std::unique_ptr<ReadableFile> reader;
  std::unique_ptr<WritableFile> writer;
  ASSERT_FALSE(files_.CreateNew(Path("f"), writer));
  ASSERT_FALSE(files_.OpenRead(Path("f"), reader));
  // Every descriptor this process has open that lacks FD_CLOEXEC, apart from the standard three.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // Each entry in /proc/self/fd is named by its descriptor number.
    const int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) continue;
    std::error_code ignored;
    // Only descriptors whose link target starts with the temp folder path are checked, so
    // descriptors opened by gtest or the runtime are not judged.
    if (fs::read_symlink(entry.path(), ignored).string().rfind(dir_.Path(), 0) != 0) continue;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
}

// A write past the process's file-size limit fails as an error, not as a signal that ends
// the process; so does one onto a full device.
TEST_F(PosixFilesTest, FileTooLargeAndFullDiskAreErrors) {
  std::unique_ptr<WritableFile> file;
  ASSERT_FALSE(files_.CreateNew(Path("f"), file));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ would otherwise end the process when the write crosses the limit; with it ignored, the
  // write fails with EFBIG.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = saved;
  // Four bytes is far shorter than the text written next.
  tiny.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const std::error_code too_large = file->Write(Bytes("longer than four bytes"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(too_large, std::errc::file_too_large);
  // The error must be in the generic category, or comparisons with std::errc would not hold.
  EXPECT_EQ(too_large.category(), std::generic_category());

  // /dev/full accepts opens but fails every write with ENOSPC; the check is skipped where that
  // device is absent.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::unique_ptr<WritableFile> full;
  ASSERT_FALSE(files_.OpenAppend("/dev/full", full));
  EXPECT_EQ(full->Write(Bytes("x")), std::errc::no_space_on_device);
}

// --- reading ------------------------------------------------------------------------

TEST_F(PosixFilesTest, ReadTellsKindAndSize) {
  Put(Path("f"), "0123456789");
  std::unique_ptr<ReadableFile> file;
  ASSERT_FALSE(files_.OpenRead(Path("f"), file));
  EXPECT_EQ(file->Info().kind, FileKind::kRegular);
  EXPECT_EQ(file->Info().size, 10u);
  EXPECT_EQ(file->Info().id, IdOf(Path("f")));
  std::vector<uint8_t> buffer(4);
  std::string read;
  // got starts at 1 only to enter the loop, and a read of zero bytes ends it. Four-byte reads of
  // ten bytes give 4, 4, 2 and then 0.
  for (std::size_t got = 1; got > 0;) {
    ASSERT_FALSE(file->Read(buffer, got));
    read.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
  }
  EXPECT_EQ(read, "0123456789");

  EXPECT_EQ(files_.OpenRead(Path("missing"), file), std::errc::no_such_file_or_directory);
}

// A named pipe without a writer would block an ordinary open for good.
TEST_F(PosixFilesTest, NamedPipeOpensAtOnceAndIsNoRegularFile) {
  // The fifo has no writer, so an ordinary blocking open for reading would wait.
  ASSERT_EQ(::mkfifo(Path("P.dd8").c_str(), 0600), 0);
  std::unique_ptr<ReadableFile> file;
  ASSERT_FALSE(files_.OpenRead(Path("P.dd8"), file));
  EXPECT_EQ(file->Info().kind, FileKind::kOther);
  std::vector<uint8_t> buffer(16);
  // 99 is a sentinel that the read must overwrite with zero.
  std::size_t got = 99;
  const std::error_code error = file->Read(buffer, got);
  // An empty pipe may report end of data or EAGAIN, and either is accepted.
  EXPECT_TRUE(!error || error == std::errc::resource_unavailable_try_again) << error.message();
  EXPECT_EQ(got, 0u);

  FileInfo info;
  ASSERT_FALSE(files_.Stat(Path("P.dd8"), info));
  EXPECT_EQ(info.kind, FileKind::kOther);
  // An empty name makes Path return the temp folder itself.
  ASSERT_FALSE(files_.Stat(Path(""), info));
  EXPECT_EQ(info.kind, FileKind::kFolder);
}

TEST_F(PosixFilesTest, StatTellsSizeTimeAndLinks) {
  Put(Path("f"), "abc");
  // A hard link makes the link count 2 and gives both names the same id.
  ASSERT_EQ(::link(Path("f").c_str(), Path("g").c_str()), 0);
  FileInfo info;
  ASSERT_FALSE(files_.Stat(Path("f"), info));
  EXPECT_EQ(info.size, 3u);
  EXPECT_EQ(info.links, 2u);
  EXPECT_EQ(info.id, IdOf(Path("g")));
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The modification time is in milliseconds since the epoch and must be within a minute of now.
  EXPECT_NEAR(static_cast<double>(info.modified_ms), static_cast<double>(now_ms), 60000.0);
  EXPECT_EQ(files_.Stat(Path("missing"), info), std::errc::no_such_file_or_directory);
}

// --- names ---------------------------------------------------------------------------

TEST_F(PosixFilesTest, PublishNeverReplacesAndReplaceDoes) {
  Put(Path("a"), "a");
  Put(Path("b"), "b");
  // Publish refuses an existing target and touches neither file.
  EXPECT_EQ(files_.Publish(Path("a"), Path("b")), std::errc::file_exists);
  EXPECT_EQ(Get(Path("a")), "a");
  EXPECT_EQ(Get(Path("b")), "b");

  // On success the source name is gone, so a second Publish from a finds nothing.
  EXPECT_FALSE(files_.Publish(Path("a"), Path("c")));
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(files_.Publish(Path("a"), Path("d")), std::errc::no_such_file_or_directory);

  // Replace overwrites b with c's content and removes the name c.
  EXPECT_FALSE(files_.Replace(Path("c"), Path("b")));
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"b"});
  EXPECT_EQ(Get(Path("b")), "a");
  EXPECT_EQ(files_.Replace(Path("c"), Path("b")), std::errc::no_such_file_or_directory);
}

// Another process may delete a file and make a new one under its name: the new one stays.
TEST_F(PosixFilesTest, RemoveIfSameRefusesAFileReplacedUnderItsName) {
  Put(Path("f"), "first");
  const FileId first = IdOf(Path("f"));
  Put(Path("other"), "second");
  // rename puts a different file under the same name, so the id taken before no longer matches.
  ASSERT_EQ(::rename(Path("other").c_str(), Path("f").c_str()), 0);
  EXPECT_EQ(files_.RemoveIfSame(Path("f"), first), std::errc::file_exists);
  EXPECT_EQ(Get(Path("f")), "second");

  // With the current id, the removal goes ahead and the folder is left empty.
  EXPECT_FALSE(files_.RemoveIfSame(Path("f"), IdOf(Path("f"))));
  EXPECT_TRUE(dir_.Names().empty());
  EXPECT_EQ(files_.RemoveIfSame(Path("f"), first), std::errc::no_such_file_or_directory);

  // Deleted and made anew: the file system may hand the new file the old one's inode.
  Put(Path("g"), "old");
  const FileId old_id = IdOf(Path("g"));
  ASSERT_EQ(::unlink(Path("g").c_str()), 0);
  Put(Path("g"), "new");
  // Even if the new file was given the old inode, the stored id must not match it, so the new file
  // survives.
  EXPECT_EQ(files_.RemoveIfSame(Path("g"), old_id), std::errc::file_exists);
  EXPECT_EQ(Get(Path("g")), "new");
  // A plain Remove of a missing file reports ENOENT.
  EXPECT_EQ(files_.Remove(Path("f")), std::errc::no_such_file_or_directory);
}

TEST_F(PosixFilesTest, FoldersAreMadeAndSynced) {
  // Creates every missing level, and calling it again on folders that already exist also succeeds.
  EXPECT_FALSE(files_.CreateFolders(Path("a/b/c")));
  EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
  EXPECT_FALSE(files_.CreateFolders(Path("a/b")));
  Put(Path("plain"), "x");
  // A regular file in the path gives ENOTDIR.
  EXPECT_EQ(files_.CreateFolders(Path("plain/sub")), std::errc::not_a_directory);

  EXPECT_FALSE(files_.SyncFolder(Path("a")));
  EXPECT_FALSE(files_.SyncFolder(""));
  EXPECT_EQ(files_.SyncFolder(Path("plain")), std::errc::not_a_directory);
  EXPECT_EQ(files_.SyncFolder(Path("missing")), std::errc::no_such_file_or_directory);

  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
  // Reports the free and total bytes of the file system that holds the path.
  ASSERT_FALSE(files_.FreeSpace(Path("a"), free_bytes, total_bytes));
  EXPECT_GT(total_bytes, 0u);
  EXPECT_LE(free_bytes, total_bytes);
  EXPECT_EQ(files_.FreeSpace(Path("missing"), free_bytes, total_bytes), std::errc::no_such_file_or_directory);
}

// Each batch goes on where the last stopped; one handle stays open over the walk.
TEST_F(PosixFilesTest, ListingInBatchesSeesEveryFileOnce) {
  constexpr int kFiles = 1000;
  // 1000 files plus one folder give 1001 entries.
  for (int i = 0; i < kFiles; ++i) Put(Path(std::to_string(i) + ".dd8"), "x");
  ASSERT_FALSE(files_.CreateFolders(Path("sub")));
  std::unique_ptr<FolderListing> listing;
  ASSERT_FALSE(files_.ListFolder(Path(""), listing));
  std::vector<std::string> names;
  int batches = 0;
  // Next appends up to 7 names to the same vector and returns false when the walk is done. before
  // holds the count after the previous batch, so each batch's size can be checked.
  for (std::size_t before = 0; listing->Next(7, names); before = names.size()) {
    EXPECT_LE(names.size() - before, 7u);
    ++batches;
  }
  // The walk ended because it was complete, not because of an error.
  EXPECT_FALSE(listing->error());
  EXPECT_FALSE(listing->Next(7, names));
  // (1000 + 1) / 7 is 143. Fewer batches would mean some batch held more than 7 names.
  EXPECT_GE(batches, (kFiles + 1) / 7);
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kFiles + 1));
  EXPECT_EQ(unique.count("sub"), 1u);
  // Together with the exact count above, this shows the dot entries are not listed.
  EXPECT_EQ(unique.count("."), 0u);

  EXPECT_EQ(files_.ListFolder(Path("missing"), listing), std::errc::no_such_file_or_directory);
}

// --- the settings file's steps -------------------------------------------------------

TEST_F(PosixFilesTest, LinksOwnersAndRewritesInPlace) {
  Put(Path("f"), "a longer old content");
  ASSERT_EQ(::symlink("f", Path("link").c_str()), 0);
  std::string target;
  EXPECT_FALSE(files_.ReadLink(Path("link"), target));
  EXPECT_EQ(target, "f");
  // Asking for the link target of a regular file gives EINVAL.
  EXPECT_EQ(files_.ReadLink(Path("f"), target), std::errc::invalid_argument);

  ASSERT_EQ(::chmod(Path("f").c_str(), 0640), 0);
  Put(Path("g"), "g");
  // Copies f's owner and mode onto g; only the permission bits are compared afterwards.
  EXPECT_FALSE(files_.CopyOwnerAndMode(Path("f"), Path("g")));
  struct stat st {};
  ASSERT_EQ(::stat(Path("g").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const FileId before = IdOf(Path("f"));
  // Shorter content replaces the old bytes completely, and the file keeps its id, which a
  // rename-based replace would not.
  EXPECT_FALSE(files_.RewriteInPlace(Path("f"), Bytes("short")));
  EXPECT_EQ(Get(Path("f")), "short");
  EXPECT_EQ(IdOf(Path("f")), before);
  // A missing file is created.
  EXPECT_FALSE(files_.RewriteInPlace(Path("new"), Bytes("made")));
  EXPECT_EQ(Get(Path("new")), "made");
}

}  // namespace
}  // namespace drv
