/*
 * Exercises Win32FileSystem against a real temporary folder: binary round trips, create-new,
 * append, publish and replace, batched listings, missing paths, Windows-1251 names,
 * identity-checked removal, free space, and the mapping of Win32 codes to std::errc. Three helpers
 * drive the interface in full cycles: create, write, sync and close; read in small chunks until
 * zero bytes; list in batches until Next says no more. Results are std::error_code, so a false
 * value means success and ASSERT_FALSE checks that a step worked.
 */
#include "platform/win32_files.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "win32/win32_temp_dir.h"

namespace drv {
namespace {

using test::Win32TempDir;

// Stops at the first failing step and returns its error; Sync comes before Close, so success means
// the bytes were flushed.
std::error_code WriteWhole(FileSystem& files, const std::string& path, const std::string& bytes) {
  std::unique_ptr<WritableFile> file;
  if (const std::error_code error = files.CreateOrTruncate(path, file)) return error;
  if (const std::error_code error =
          file->Write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()})) {
    return error;
  }
  if (const std::error_code error = file->Sync()) return error;
  return file->Close();
}

// Returns marker strings instead of failing, so an EXPECT_EQ shows which step broke; a read giving
// zero bytes ends the file.
std::string ReadWhole(FileSystem& files, const std::string& path) {
  std::unique_ptr<ReadableFile> file;
  if (files.OpenRead(path, file)) return "<cannot open>";
  std::string bytes;
  uint8_t buffer[7];  // small, so a read ends inside the file too
  for (;;) {
    std::size_t got = 0;
    if (file->Read(buffer, got)) return "<read failed>";
    if (got == 0) return bytes;
    bytes.append(reinterpret_cast<const char*>(buffer), got);
  }
}

// Next fills names up to batch per call and returns whether to continue, hence the empty loop
// body; since both the end and a failure stop it, error() is checked afterwards. Sorting removes
// any dependence on the system's listing order.
std::vector<std::string> ListAll(FileSystem& files, const std::string& folder, std::size_t batch = 100) {
  std::unique_ptr<FolderListing> listing;
  std::vector<std::string> names;
  if (files.ListFolder(folder, listing)) return {"<cannot list>"};
  while (listing->Next(batch, names)) {
  }
  EXPECT_FALSE(listing->error());
  std::sort(names.begin(), names.end());
  return names;
}

class Win32FilesTest : public ::testing::Test {
 protected:
  Win32TempDir dir_;
  Win32FileSystem files_;
};

// A record holds every byte value; text mode would turn "\n" into "\r\n" and stop at 0x1A.
TEST_F(Win32FilesTest, RecordsKeepEveryByte) {
  std::string record;
  // i * 13 for i below 20 spreads bytes from 0 to 247 across the range before three positions get
  // the control bytes text mode would alter.
  for (int i = 0; i < 20; ++i) record.push_back(static_cast<char>(i * 13));
  record[3] = '\n';
  record[4] = '\r';
  record[5] = '\x1A';
  ASSERT_FALSE(WriteWhole(files_, dir_.Path("r.dd8"), record));
  EXPECT_EQ(ReadWhole(files_, dir_.Path("r.dd8")), record);
  FileInfo info;
  ASSERT_FALSE(files_.Stat(dir_.Path("r.dd8"), info));
  EXPECT_EQ(info.kind, FileKind::kRegular);
  EXPECT_EQ(info.size, 20u);
}

TEST_F(Win32FilesTest, CreateNewNeverOpensAnExistingFile) {
  ASSERT_FALSE(WriteWhole(files_, dir_.Path("a"), "old"));
  std::unique_ptr<WritableFile> file;
  // CreateNew refuses a name already taken and leaves that file's content alone.
  EXPECT_EQ(files_.CreateNew(dir_.Path("a"), file), std::errc::file_exists);
  EXPECT_EQ(ReadWhole(files_, dir_.Path("a")), "old");
}

TEST_F(Win32FilesTest, AppendAddsAtTheEnd) {
  // Each part opens the file anew, so the second write must land after the first and not at offset
  // 0.
  for (const std::string part : {"one\n", "two\n"}) {
    std::unique_ptr<WritableFile> file;
    ASSERT_FALSE(files_.OpenAppend(dir_.Path("log"), file));
    ASSERT_FALSE(file->Write({reinterpret_cast<const uint8_t*>(part.data()), part.size()}));
    ASSERT_FALSE(file->Close());
  }
  EXPECT_EQ(ReadWhole(files_, dir_.Path("log")), "one\ntwo\n");
}

TEST_F(Win32FilesTest, PublishNeverReplacesReplaceDoes) {
  ASSERT_FALSE(WriteWhole(files_, dir_.Path("new"), "new"));
  ASSERT_FALSE(WriteWhole(files_, dir_.Path("taken"), "taken"));
  // Publish onto a taken name fails with file_exists and leaves both files as they were.
  EXPECT_EQ(files_.Publish(dir_.Path("new"), dir_.Path("taken")), std::errc::file_exists);
  EXPECT_EQ(ReadWhole(files_, dir_.Path("taken")), "taken");
  EXPECT_EQ(ReadWhole(files_, dir_.Path("new")), "new");

  // Onto a free name it succeeds and the content moves.
  EXPECT_FALSE(files_.Publish(dir_.Path("new"), dir_.Path("free")));
  EXPECT_EQ(ReadWhole(files_, dir_.Path("free")), "new");

  EXPECT_FALSE(files_.Replace(dir_.Path("free"), dir_.Path("taken")));
  EXPECT_EQ(ReadWhole(files_, dir_.Path("taken")), "new");
  FileInfo info;
  // Replace moved the file rather than copying it: the source name no longer exists.
  EXPECT_EQ(files_.Stat(dir_.Path("free"), info), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(files_.SyncFolder(dir_.Path()));
}

// The system's "*.dd8" would match "x.dd8x" by its short name: the listing gives every
// name as it is, and the kinds tell folders apart.
TEST_F(Win32FilesTest, ListingGivesEveryNameInBatches) {
  for (const char* name : {"a.dd8", "x.dd8x", "b.DD8", "c.txt", "d.dd8"}) ASSERT_FALSE(WriteWhole(files_, dir_.Path(name), "x"));
  ASSERT_FALSE(files_.CreateFolders(dir_.Path("sub.dd8")));
  const std::vector<std::string> expected{"a.dd8", "b.DD8", "c.txt", "d.dd8", "sub.dd8", "x.dd8x"};
  // A batch of two over six entries makes the listing continue across several calls; a trailing
  // backslash on the folder gives the same names.
  EXPECT_EQ(ListAll(files_, dir_.Path(), 2), expected);
  EXPECT_EQ(ListAll(files_, dir_.Path() + "\\", 100), expected);
  FileInfo info;
  ASSERT_FALSE(files_.Stat(dir_.Path("sub.dd8"), info));
  EXPECT_EQ(info.kind, FileKind::kFolder);
  std::unique_ptr<ReadableFile> folder;
  // Opening a folder for reading works, and its Info reports the folder kind.
  ASSERT_FALSE(files_.OpenRead(dir_.Path("sub.dd8"), folder));
  EXPECT_EQ(folder->Info().kind, FileKind::kFolder);
}

TEST_F(Win32FilesTest, MissingNamesAndFolders) {
  std::unique_ptr<ReadableFile> file;
  EXPECT_EQ(files_.OpenRead(dir_.Path("none"), file), std::errc::no_such_file_or_directory);
  EXPECT_EQ(files_.Remove(dir_.Path("none")), std::errc::no_such_file_or_directory);
  std::unique_ptr<FolderListing> listing;
  EXPECT_EQ(files_.ListFolder(dir_.Path("none"), listing), std::errc::no_such_file_or_directory);
  std::unique_ptr<WritableFile> writable;
  // CreateNew does not make missing parent folders.
  EXPECT_EQ(files_.CreateNew(dir_.Path("none\\x.dd8"), writable), std::errc::no_such_file_or_directory);
  // None of the failed calls left anything behind.
  EXPECT_EQ(ListAll(files_, dir_.Path()), std::vector<std::string>{});
}

// Names are Windows-1251 text: "Спул" must reach the disk as the same letters in UTF-16.
TEST_F(Win32FilesTest, NamesAreWindows1251) {
  const std::string folder = dir_.Path("\xD1\xEF\xF3\xEB");  // "Спул"
  ASSERT_FALSE(files_.CreateFolders(folder + "\\\xE0\\\xE1"));  // "а\б"
  ASSERT_FALSE(WriteWhole(files_, folder + "\\\xF1\xEE\xE1.dd8", "x"));  // "соб.dd8"
  // Checked through the wide Windows API, so the name on disk is verified independently of the
  // code under test.
  EXPECT_NE(GetFileAttributesW((dir_.path() / L"Спул" / L"соб.dd8").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(ListAll(files_, folder), (std::vector<std::string>{"\xE0", "\xF1\xEE\xE1.dd8"}));
  // CreateFolders on a folder that exists reports no error.
  EXPECT_FALSE(files_.CreateFolders(folder));  // existing: no error
}

TEST_F(Win32FilesTest, RemoveIfSameRemovesOnlyThatFile) {
  ASSERT_FALSE(WriteWhole(files_, dir_.Path("s.dd8"), "first"));
  FileInfo first;
  ASSERT_FALSE(files_.Stat(dir_.Path("s.dd8"), first));
  ASSERT_FALSE(WriteWhole(files_, dir_.Path("other"), "second"));
  // After Replace the name points to a different file with a different id.
  ASSERT_FALSE(files_.Replace(dir_.Path("other"), dir_.Path("s.dd8")));

  // The old id no longer matches, so nothing is removed and the call reports file_exists.
  EXPECT_EQ(files_.RemoveIfSame(dir_.Path("s.dd8"), first.id), std::errc::file_exists);
  EXPECT_EQ(ReadWhole(files_, dir_.Path("s.dd8")), "second");
  FileInfo second;
  ASSERT_FALSE(files_.Stat(dir_.Path("s.dd8"), second));
  EXPECT_NE(second.id, first.id);
  EXPECT_FALSE(files_.RemoveIfSame(dir_.Path("s.dd8"), second.id));
  // The matching id removes the file; a second try finds no file.
  EXPECT_EQ(files_.RemoveIfSame(dir_.Path("s.dd8"), second.id), std::errc::no_such_file_or_directory);
}

TEST_F(Win32FilesTest, FreeSpaceIsReported) {
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
  // Queried for the temporary folder's volume: the total must be positive and the free space no
  // larger.
  ASSERT_FALSE(files_.FreeSpace(dir_.Path(), free_bytes, total_bytes));
  EXPECT_GT(total_bytes, 0u);
  EXPECT_LE(free_bytes, total_bytes);
}

TEST(Win32ErrorsTest, SystemErrorsBecomePortableOnes) {
  struct Case {
    DWORD system;
    std::errc portable;
  };
  // Codes with the same meaning, such as the two disk-full ones, must map to the same portable
  // error.
  for (const Case c : {Case{ERROR_FILE_EXISTS, std::errc::file_exists},
                       Case{ERROR_ALREADY_EXISTS, std::errc::file_exists},
                       Case{ERROR_PATH_NOT_FOUND, std::errc::no_such_file_or_directory},
                       Case{ERROR_DISK_FULL, std::errc::no_space_on_device},
                       Case{ERROR_HANDLE_DISK_FULL, std::errc::no_space_on_device},
                       Case{ERROR_ACCESS_DENIED, std::errc::permission_denied},
                       Case{ERROR_SHARING_VIOLATION, std::errc::resource_unavailable_try_again},
                       Case{ERROR_CRC, std::errc::io_error}}) {
    EXPECT_EQ(ErrorFromWin32(c.system), c.portable) << c.system;
  }
  // ERROR_SUCCESS maps to an empty error code.
  EXPECT_FALSE(ErrorFromWin32(ERROR_SUCCESS));
}

}  // namespace
}  // namespace drv
