/*
 * Exercises SpoolFolder over a real temporary folder. SpoolName turns a time into a hex file name,
 * and WriteSpoolFile stores a four-byte type then the payload and publishes it under the next free
 * .dd8 name. FindFirstSpoolFile lists the folder, ReadSpoolFile reads a file or sets a bad one
 * aside, and RemoveSpoolFile deletes what was read. The fixture's Folder builds each folder from
 * the real PosixFiles, a fixed fake clock and a recording reporter, and collects the codes passed
 * to the error callback. Parameterised suites cover leftover temporary files at Prepare,
 * unwritable places, short files and folder syncs that fail; other tests cover folders shared by
 * drivers with their own process tokens.
 */
#include "spool/spool_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/date_time.h"
#include "wire/message_types.h"
#include "platform/posix_files.h"
#include "support/fake_clock.h"
#include "support/fakes.h"
#include "support/unprivileged.h"
#include "failing_sync_files.h"

namespace drv {
namespace {

using Names = std::vector<std::string>;

// A clock whose wall time is no date at all.
class BrokenClock final : public Clock {
 public:
  // NaN as wall time makes SpoolName throw, which the no-name test depends on.
  DateTime Now() const override { return std::numeric_limits<double>::quiet_NaN(); }
  uint32_t TickMs() const override { return 0; }
  uint64_t MonotonicMs() const override { return 0; }
};

// A 20-byte payload. With the four-byte type in front, each event file is 24 bytes, the size
// several tests check.
const std::vector<uint8_t> kEvent(20, 0xAB);

class SpoolFolderTest : public ::testing::Test {
 protected:
  // Each folder built here reports its error codes through the callback into error_codes, so tests
  // can check which codes, if any, were raised.
  SpoolFolder Folder(const std::string& prefix) {
    return SpoolFolder(files, clock, prefix, reporter, [this](int32_t code) { error_codes.push_back(code); });
  }

  PosixFiles files;
  test::FakeClock clock;  // the 5th, 14:03:07.250
  test::TempDir dir;
  test::RecordingReporter reporter;
  std::vector<int32_t> error_codes;
};

struct NameCase {
  const char* name;
  CivilTime time;
  const char* spool_name;
};

class SpoolNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(SpoolNames, AreTheHexTimeValueOfTheMonth) {
  EXPECT_EQ(SpoolFolder::SpoolName(MakeDateTime(GetParam().time)), GetParam().spool_name);
}

INSTANTIATE_TEST_SUITE_P(Times, SpoolNames,
                         ::testing::Values(NameCase{"Fifth", {2026, 12, 5, 14, 3, 7, 250}, "1CC3B272"},
                                           NameCase{"FirstMidnight", {2026, 1, 1, 0, 0, 0, 0}, "5265C00"},
                                           NameCase{"LastMoment", {2026, 1, 31, 23, 59, 59, 999}, "A4CB7FFF"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A time that is not a number, or one as large as 1e300, is refused with invalid_argument instead
// of giving a name.
TEST(SpoolNameTest, NoDateThrows) {
  EXPECT_THROW(SpoolFolder::SpoolName(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
  EXPECT_THROW(SpoolFolder::SpoolName(1e300), std::invalid_argument);
}

TEST_F(SpoolFolderTest, EventFileHoldsTypeThenPayload) {
  ASSERT_TRUE(Folder(dir.Path() + "/").WriteSpoolFile(mtStoredEvent, kEvent));
  EXPECT_EQ(dir.Names(), Names{"1CC3B272.dd8"});
  // The type comes first as four bytes, lowest byte first as Record below writes it, followed by
  // the payload unchanged.
  std::vector<uint8_t> expected = {0x32, 0x00, 0x00, 0x03};
  expected.insert(expected.end(), kEvent.begin(), kEvent.end());
  EXPECT_EQ(test::ReadBytes(dir.Path("1CC3B272.dd8")), expected);
  EXPECT_TRUE(reporter.exceptions.empty());
}

TEST_F(SpoolFolderTest, TakenNamesStepToTheNextValue) {
  // A file left from an earlier month under the same value must survive too.
  test::WriteBytes(dir.Path("1CC3B273.dd8"), {1, 2, 3, 4});
  SpoolFolder folder = Folder(dir.Path() + "/");
  // The fake clock does not move, so all three writes want the same name. 272 is free and 273
  // belongs to the old file, so they land on 272, 274 and 275 while 273 keeps its bytes.
  for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(folder.WriteSpoolFile(mtLinkState, std::vector<uint8_t>{i}));
  EXPECT_EQ(dir.Names(), (Names{"1CC3B272.dd8", "1CC3B273.dd8", "1CC3B274.dd8", "1CC3B275.dd8"}));
  EXPECT_EQ(test::ReadBytes(dir.Path("1CC3B272.dd8")).back(), 0);
  EXPECT_EQ(test::ReadBytes(dir.Path("1CC3B273.dd8")), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(test::ReadBytes(dir.Path("1CC3B274.dd8")).back(), 1);
  EXPECT_EQ(test::ReadBytes(dir.Path("1CC3B275.dd8")).back(), 2);
}

TEST_F(SpoolFolderTest, HalfWrittenFilesAreNeverSeenAsSpool) {
  // What a power cut leaves of a write in progress: the temporary name only.
  test::WriteBytes(dir.Path("1CC3B272.dd8.tmp"), {0x32});
  SpoolFolder folder = Folder(dir.Path() + "/");
  // The temporary name does not end in .dd8, so listing finds nothing. After the write, only the
  // single 24-byte .dd8 file is in the folder.
  EXPECT_FALSE(folder.FindFirstSpoolFile());
  ASSERT_TRUE(folder.WriteSpoolFile(mtStoredEvent, kEvent));
  EXPECT_EQ(dir.Names(), Names{"1CC3B272.dd8"});
  EXPECT_EQ(test::ReadBytes(dir.Path("1CC3B272.dd8")).size(), 24u);
}

TEST_F(SpoolFolderTest, FilesOfABatchAreWholeAndApartFromTheFirstWrite) {
  SpoolFolder folder = Folder(dir.Path() + "/");
  {
    // The batch lasts until the closing brace. Writes inside it still publish whole files under
    // .dd8 names at once, and the loop after the scope confirms each stays 24 bytes once the batch
    // ends.
    const SpoolFolder::Batch batch(folder);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(folder.WriteSpoolFile(mtStoredEvent, kEvent));
    // Same millisecond: the next free values, each file whole, nothing temporary left.
    EXPECT_EQ(dir.Names(), (Names{"1CC3B272.dd8", "1CC3B273.dd8", "1CC3B274.dd8"}));
  }
  for (const std::string& name : dir.Names()) EXPECT_EQ(test::ReadBytes(dir.Path(name)).size(), 24u);
  EXPECT_TRUE(reporter.exceptions.empty());
}

// Builds a record the way the folder stores one: the type in four bytes, lowest first, then
// payload_size bytes of 0x5A. For example, Record(mtStoredEvent, 20) is 24 bytes.
std::vector<uint8_t> Record(uint32_t type, size_t payload_size) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8),
                                static_cast<uint8_t>(type >> 16), static_cast<uint8_t>(type >> 24)};
  bytes.resize(4 + payload_size, 0x5A);
  return bytes;
}

struct LeftoverCase {
  const char* name;
  std::vector<uint8_t> content;
  bool second_link;  // already published under a .dd8 name (a cut-off link-and-unlink)
  Names after;
  // A driver sharing the folder that still runs is writing it right now.
  bool owner_running = false;
};

class LeftoverTemps : public SpoolFolderTest, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(LeftoverTemps, WholeRecordsArePublishedPartialOnesRemoved) {
  const LeftoverCase& c = GetParam();
  // 1CC3B272.dd8 is taken: a published leftover must step to a free name, never replace it.
  test::WriteBytes(dir.Path("1CC3B272.dd8"), Record(mtStoredEvent, 20));
  test::WriteBytes(dir.Path("1CC3B272.dd8.7.tmp"), c.content);
  if (c.second_link) {
    ASSERT_EQ(::link(dir.Path("1CC3B272.dd8.7.tmp").c_str(), dir.Path("linked").c_str()), 0);
  }
  test::WriteBytes(dir.Path("notes.tmp"), {0x01});
  // Preparation::kLater holds off the leftover handling until Prepare, so the token callback can
  // be set first.
  SpoolFolder folder(files, clock, dir.Path() + "/", reporter, {}, "", SpoolFolder::Preparation::kLater);
  // The callback answers every token alike, so owner_running alone decides whether the writer of
  // the temporary file counts as still running.
  folder.SetTokenAlive([&](const std::string&) { return c.owner_running; });
  folder.Prepare();
  EXPECT_EQ(dir.Names(), c.after);
  // Only a published leftover lands on 1CC3B273.dd8, and then it must hold the temporary file's
  // bytes unchanged.
  if (std::filesystem::exists(dir.Path("1CC3B273.dd8"))) {
    EXPECT_EQ(test::ReadBytes(dir.Path("1CC3B273.dd8")), c.content);
  }
}

TEST(TempNames, TheProcessTokenIsFoundInTheName) {
  // The token is what lies between .dd8 and the counter before .tmp. A name with only a counter,
  // or with no counter, has an empty token.
  EXPECT_EQ(SpoolFolder::TokenOfTemp("1CC3B272.dd8.4711-0a1b2c3d.7.tmp"), "4711-0a1b2c3d");
  EXPECT_EQ(SpoolFolder::TokenOfTemp("spool1CC3B272.dd8.p0-3.12.tmp"), "p0-3");
  EXPECT_EQ(SpoolFolder::TokenOfTemp("1CC3B272.dd8.7.tmp"), "");
  EXPECT_EQ(SpoolFolder::TokenOfTemp("1CC3B272.dd8.tmp"), "");
}

// A leftover is published only as a whole record of a kept type: a stored event with 20 payload
// bytes or a link state with 11. Cut, mis-sized or other types are removed. A temporary file
// already linked under another name is removed and the link kept. A running owner's file is left
// alone, whether whole or cut, and notes.tmp is never touched.
INSTANTIATE_TEST_SUITE_P(
    Files, LeftoverTemps,
    ::testing::Values(
        LeftoverCase{"WholeEvent", Record(mtStoredEvent, 20), false, {"1CC3B272.dd8", "1CC3B273.dd8", "notes.tmp"}},
        LeftoverCase{"WholeLinkState", Record(mtLinkState, 11), false, {"1CC3B272.dd8", "1CC3B273.dd8", "notes.tmp"}},
        LeftoverCase{"CutEvent", Record(mtStoredEvent, 19), false, {"1CC3B272.dd8", "notes.tmp"}},
        LeftoverCase{"CutType", {0x32, 0x00}, false, {"1CC3B272.dd8", "notes.tmp"}},
        LeftoverCase{"LinkStateSizedEvent", Record(mtStoredEvent, 11), false, {"1CC3B272.dd8", "notes.tmp"}},
        LeftoverCase{"UnknownType", Record(mtEvent, 20), false, {"1CC3B272.dd8", "notes.tmp"}},
        LeftoverCase{"PublishedAlready", Record(mtStoredEvent, 20), true, {"1CC3B272.dd8", "linked", "notes.tmp"}},
        LeftoverCase{"WholeOfARunningDriver", Record(mtStoredEvent, 20), false,
                     {"1CC3B272.dd8", "1CC3B272.dd8.7.tmp", "notes.tmp"}, true},
        LeftoverCase{"CutOfARunningDriver", Record(mtStoredEvent, 19), false,
                     {"1CC3B272.dd8", "1CC3B272.dd8.7.tmp", "notes.tmp"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpoolFolderTest, MissingFolderIsCreatedAtStartAndWhenItHasGone) {
  const std::string prefix = dir.Path("spool/deep") + "/";
  SpoolFolder folder = Folder(prefix);
  EXPECT_TRUE(std::filesystem::is_directory(prefix));
  EXPECT_EQ(reporter.log_lines, std::vector<std::string>{"Создана папка спула: " + prefix});

  // Removing the folder after start makes the next write create it again and log the same line a
  // second time.
  std::filesystem::remove_all(dir.Path("spool"));
  ASSERT_TRUE(folder.WriteSpoolFile(mtStoredEvent, kEvent));
  EXPECT_EQ(test::ReadBytes(prefix + "1CC3B272.dd8").size(), 24u);
  EXPECT_EQ(reporter.log_lines.size(), 2u);
  EXPECT_EQ(reporter.log_lines.back(), "Создана папка спула: " + prefix);
  EXPECT_TRUE(reporter.exceptions.empty());

  // A folder that is there already is not announced.
  reporter.log_lines.clear();
  SpoolFolder again = Folder(prefix);
  ASSERT_TRUE(again.WriteSpoolFile(mtStoredEvent, kEvent));
  EXPECT_TRUE(reporter.log_lines.empty());
}

TEST_F(SpoolFolderTest, NamesFromCaseBlindFileSystemsAreFoundAndDeletedAsFound) {
  SpoolFolder folder = Folder(dir.Path() + "/");
  // Upper-case .DD8, as a case-blind file system may leave it, still counts as spool, and removal
  // works on the name exactly as found.
  test::WriteBytes(dir.Path("1CC3B272.DD8"), Record(mtStoredEvent, 20));
  const auto found = folder.FindFirstSpoolFile();
  ASSERT_EQ(found, dir.Path("1CC3B272.DD8"));
  const auto file = folder.ReadSpoolFile(*found);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->type, mtStoredEvent);
  EXPECT_TRUE(folder.RemoveSpoolFile(*found));
  EXPECT_TRUE(dir.Names().empty());
  test::WriteBytes(dir.Path("a.Dd8"), {0x32, 0, 0, 3});
  EXPECT_EQ(folder.FindFirstSpoolFile(), dir.Path("a.Dd8"));
}

TEST_F(SpoolFolderTest, PrefixWithoutSeparatorNamesFilesBesideTheFolder) {
  std::filesystem::create_directory(dir.Path("spool"));
  test::WriteBytes(dir.Path("other.dd8"), {1, 0, 0, 0});
  // Without a trailing separator the prefix is the start of a file name, so spool files are
  // written as spool<name>.dd8 in the parent. other.dd8 there is not listed because it lacks that
  // prefix.
  SpoolFolder folder = Folder(dir.Path("spool"));
  ASSERT_TRUE(folder.WriteSpoolFile(mtStoredEvent, kEvent));
  EXPECT_EQ(dir.Names(), (Names{"other.dd8", "spool", "spool1CC3B272.dd8"}));
  EXPECT_EQ(folder.FindFirstSpoolFile(), dir.Path("spool1CC3B272.dd8"));
}

TEST_F(SpoolFolderTest, EmptyPrefixIsTheCurrentDirectory) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  SpoolFolder folder = Folder("");
  const bool written = folder.WriteSpoolFile(mtStoredEvent, kEvent);
  const auto found = folder.FindFirstSpoolFile();
  // The working directory is restored before the checks so later tests do not run inside the
  // temporary folder. The found name has no folder part because the prefix is empty.
  std::filesystem::current_path(previous);
  EXPECT_TRUE(written);
  EXPECT_EQ(found, "1CC3B272.dd8");
  EXPECT_EQ(dir.Names(), Names{"1CC3B272.dd8"});
}

struct UnwritableCase {
  const char* name;
  std::string prefix;  // below the temporary folder
  bool needs_permissions;  // permission bits do not stop root: written by an unprivileged child
};

class UnwritableSpool : public SpoolFolderTest, public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(UnwritableSpool, IsReportedNotSilentlyLost) {
  const UnwritableCase& c = GetParam();
  test::WriteBytes(dir.Path("file"), {});
  std::filesystem::create_directory(dir.Path("readonly"));
  ::chmod(dir.Path("readonly").c_str(), 0555);

  if (c.needs_permissions) {
    // The child's report is its own; it says by its exit whether it saw what the parent would.
    ASSERT_TRUE(test::RunUnprivileged(dir.Path(), [&] {
      // Inside the child the fixture's reporter is the child's own copy, so the checks must be
      // made here and signalled by throwing.
      const bool written = Folder(dir.Path(c.prefix)).WriteSpoolFile(mtStoredEvent, kEvent);
      if (written || reporter.exceptions.size() != 1u || reporter.log_lines.size() != 1u ||
          reporter.log_lines[0].find("1CC3B272.dd8") == std::string::npos) {
        throw std::runtime_error("written, or not reported once");
      }
    }));
    EXPECT_EQ(dir.Names(), (Names{"file", "readonly"}));
    return;
  }
  // An unwritable place gives false, one exception report and one log line naming the file. The
  // error code callback is not used for this failure.
  EXPECT_FALSE(Folder(dir.Path(c.prefix)).WriteSpoolFile(mtStoredEvent, kEvent));
  EXPECT_EQ(reporter.exceptions.size(), 1u);
  ASSERT_EQ(reporter.log_lines.size(), 1u);
  EXPECT_EQ(reporter.log_lines[0].rfind("Не удалось записать файл спула: ", 0), 0u);
  EXPECT_NE(reporter.log_lines[0].find("1CC3B272.dd8"), std::string::npos);
  EXPECT_TRUE(error_codes.empty());
  EXPECT_EQ(dir.Names(), (Names{"file", "readonly"}));
}

// UnderAFile needs a folder below a plain file and NotAFolder uses the file itself as the folder,
// so both fail for any user. The read-only folder stops only an unprivileged one.
INSTANTIATE_TEST_SUITE_P(Folders, UnwritableSpool,
                         ::testing::Values(UnwritableCase{"UnderAFile", "file/sub/", false},
                                           UnwritableCase{"NotAFolder", "file/", false},
                                           UnwritableCase{"ReadOnlyFolder", "readonly/", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpoolFolderTest, NoNameWritesErrorCodeElevenAndReports) {
  BrokenClock broken;
  // The callback records the code and then throws. The write must absorb that throw and still
  // return false with one report and one log line.
  SpoolFolder folder(files, broken, dir.Path() + "/", reporter, [this](int32_t code) {
    error_codes.push_back(code);
    throw std::runtime_error("error list locked");  // absorbed
  });
  // Without a date there is no name, so nothing reaches the folder.
  EXPECT_FALSE(folder.WriteSpoolFile(mtStoredEvent, kEvent));
  EXPECT_EQ(error_codes, (std::vector<int32_t>{11}));
  EXPECT_EQ(reporter.exceptions.size(), 1u);
  EXPECT_EQ(reporter.log_lines.size(), 1u);
  EXPECT_TRUE(dir.Names().empty());
}

TEST_F(SpoolFolderTest, FindsOnlyMatchingFilesHiddenIncluded) {
  SpoolFolder folder = Folder(dir.Path() + "/");
  EXPECT_FALSE(folder.FindFirstSpoolFile());
  std::filesystem::create_directory(dir.Path("folder.dd8"));
  test::WriteBytes(dir.Path("a.dd8.bad"), {});
  test::WriteBytes(dir.Path("a.dd9"), {});
  // A folder named .dd8, a set-aside .bad file and a different extension are all skipped; the
  // dot-file added next is found.
  EXPECT_FALSE(folder.FindFirstSpoolFile());
  test::WriteBytes(dir.Path(".hidden.dd8"), {});
  EXPECT_EQ(folder.FindFirstSpoolFile(), dir.Path(".hidden.dd8"));
  // A missing folder lists as nothing rather than failing.
  EXPECT_FALSE(Folder(dir.Path("missing/")).FindFirstSpoolFile());
}

struct ReadCase {
  const char* name;
  std::vector<uint8_t> content;
  bool readable;
  uint32_t type;
  std::vector<uint8_t> payload;
};

class SpoolRead : public SpoolFolderTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SpoolRead, GivesTheMessageOrSetsTheFileAside) {
  const ReadCase& c = GetParam();
  const std::string path = dir.Path("1CC3B272.dd8");
  test::WriteBytes(path, c.content);
  SpoolFolder folder = Folder(dir.Path() + "/");
  const auto file = folder.ReadSpoolFile(path);
  ASSERT_EQ(file.has_value(), c.readable);
  if (c.readable) {
    EXPECT_EQ(file->type, c.type);
    EXPECT_EQ(file->payload, c.payload);
    EXPECT_EQ(dir.Names(), Names{"1CC3B272.dd8"});
  } else {
    // A set-aside file keeps its name with .bad added, is told once in the log, and is no longer
    // listed.
    EXPECT_EQ(dir.Names(), Names{"1CC3B272.dd8.bad"});
    EXPECT_EQ(reporter.log_lines.size(), 1u);
    EXPECT_FALSE(folder.FindFirstSpoolFile());
  }
}

// Four bytes with no payload make a whole record, here a link state. Anything shorter, down to
// empty, cannot hold a type and is set aside.
INSTANTIATE_TEST_SUITE_P(
    Files, SpoolRead,
    ::testing::Values(ReadCase{"TypeOnly", {0x4E, 0, 0, 3}, true, mtLinkState, {}},
                      ReadCase{"Event", {0x32, 0, 0, 3, 9, 8, 7}, true, mtStoredEvent, {9, 8, 7}},
                      ReadCase{"Empty", {}, false, 0, {}},
                      ReadCase{"ThreeBytes", {0x32, 0, 0}, false, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpoolFolderTest, SetAsideNeverReplacesAnEarlierOne) {
  SpoolFolder folder = Folder(dir.Path() + "/");
  const std::string path = dir.Path("A.dd8");
  test::WriteBytes(path, {1});
  EXPECT_FALSE(folder.ReadSpoolFile(path));
  test::WriteBytes(path, {2});
  EXPECT_FALSE(folder.ReadSpoolFile(path));
  // The second set-aside finds A.dd8.bad taken and appends 1, so both bad files keep their bytes.
  EXPECT_EQ(dir.Names(), (Names{"A.dd8.bad", "A.dd8.bad1"}));
}

TEST_F(SpoolFolderTest, GoneFileIsNoErrorAndRemoveTellsWhetherItDeleted) {
  SpoolFolder folder = Folder(dir.Path() + "/");
  // A file already gone reads as nothing, without any report.
  EXPECT_FALSE(folder.ReadSpoolFile(dir.Path("gone.dd8")));
  EXPECT_TRUE(reporter.log_lines.empty());
  EXPECT_TRUE(reporter.exceptions.empty());
  test::WriteBytes(dir.Path("x.dd8"), {0, 0, 0, 0});
  EXPECT_TRUE(folder.RemoveSpoolFile(dir.Path("x.dd8")));
  // The second remove finds nothing to delete and says so with false.
  EXPECT_FALSE(folder.RemoveSpoolFile(dir.Path("x.dd8")));
}

// --- drivers sharing one folder ------------------------------------------------------

TEST_F(SpoolFolderTest, DriversSharingTheFolderNeverTouchEachOthersFiles) {
  // The last argument is each folder's process token. Judging by TokenOfTemp above, it goes into
  // the temporary names, so the two writers pick different ones.
  SpoolFolder first(files, clock, dir.Path() + "/", reporter, {}, "100-a");
  SpoolFolder second(files, clock, dir.Path() + "/", reporter, {}, "200-b");
  // What another writer has under the temporary name this one would take first.
  test::WriteBytes(dir.Path("1CC3B272.dd8.100-a.0.tmp"), {7, 7, 7});
  for (uint8_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(first.WriteSpoolFile(mtLinkState, std::vector<uint8_t>{i}));
    ASSERT_TRUE(second.WriteSpoolFile(mtLinkState, std::vector<uint8_t>{static_cast<uint8_t>(10 + i)}));
  }
  // The stranger file under first's first temporary name is neither reused nor overwritten.
  EXPECT_EQ(test::ReadBytes(dir.Path("1CC3B272.dd8.100-a.0.tmp")), (std::vector<uint8_t>{7, 7, 7}));
  std::vector<uint8_t> last_bytes;
  // Each .dd8 file ends in its payload byte, so the sorted last bytes show that all six records
  // arrived whole: 0 to 2 from first and 10 to 12 from second.
  for (const std::string& name : dir.Names()) {
    if (name.ends_with(".dd8")) last_bytes.push_back(test::ReadBytes(dir.Path(name)).back());
  }
  std::sort(last_bytes.begin(), last_bytes.end());
  EXPECT_EQ(last_bytes, (std::vector<uint8_t>{0, 1, 2, 10, 11, 12}));
  EXPECT_TRUE(reporter.exceptions.empty());
}

// Another driver sent and deleted the file and published a new message under its name.
TEST_F(SpoolFolderTest, RemoveKeepsAFileThatTookTheNameOfTheOneRead) {
  SpoolFolder folder = Folder(dir.Path() + "/");
  const std::string path = dir.Path("1CC3B272.dd8");
  test::WriteBytes(path, Record(mtStoredEvent, 20));
  ASSERT_TRUE(folder.ReadSpoolFile(path));
  std::filesystem::remove(path);
  test::WriteBytes(dir.Path("new"), Record(mtLinkState, 11));
  std::filesystem::rename(dir.Path("new"), path);
  // The name now holds a different file from the one read, so remove declines and the new record
  // survives. Reading that file first lets the remove go through.
  EXPECT_FALSE(folder.RemoveSpoolFile(path));
  EXPECT_EQ(test::ReadBytes(path), Record(mtLinkState, 11));

  ASSERT_TRUE(folder.ReadSpoolFile(path));
  EXPECT_TRUE(folder.RemoveSpoolFile(path));
  EXPECT_TRUE(dir.Names().empty());
}

// An open of a named pipe would wait for a writer that never comes.
TEST_F(SpoolFolderTest, NamedPipeIsSetAsideAtOnce) {
  SpoolFolder folder = Folder(dir.Path() + "/");
  ASSERT_EQ(::mkfifo(dir.Path("P.dd8").c_str(), 0600), 0);
  // The pipe is set aside without waiting: it is renamed to .bad and the log says it is not a
  // regular file.
  EXPECT_FALSE(folder.ReadSpoolFile(dir.Path("P.dd8")));
  EXPECT_EQ(dir.Names(), Names{"P.dd8.bad"});
  ASSERT_EQ(reporter.log_lines.size(), 1u);
  EXPECT_NE(reporter.log_lines[0].find("not a regular file"), std::string::npos);
}

// A new name is stored only once the folder sync holding it succeeded: a failed sync is tried
// again at once, and when it keeps failing the write is refused (the caller keeps the record)
// and the sync stays owed to the next write or listing.
struct SyncFailureRow {
  const char* name;
  int failures;
  bool in_batch;
  bool written;       // what the write told its caller
  bool reported;      // the failure went to the reporter
};

class SpoolFolderSyncFailure : public SpoolFolderTest, public ::testing::WithParamInterface<SyncFailureRow> {};

TEST_P(SpoolFolderSyncFailure, NoRecordCountsAsStoredUntilItsNameIsSynced) {
  const SyncFailureRow& row = GetParam();
  test::FailingSyncFiles failing;
  // FailingSyncFiles fails the next failures_left folder syncs. The rows show that a lone write
  // succeeds after 2 failures but is refused after 3, while in a batch 3 failures still count the
  // write and leave the sync owed.
  SpoolFolder folder(failing, clock, dir.Path() + "/", reporter, {});
  failing.failures_left = row.failures;
  bool written = false;
  {
    std::optional<SpoolFolder::Batch> batch;
    // optional lets the same body run with or without a Batch. The scope closes before the checks,
    // so the batch has ended by then.
    if (row.in_batch) batch.emplace(folder);
    written = folder.WriteSpoolFile(mtStoredEvent, kEvent);
  }
  EXPECT_EQ(written, row.written);
  EXPECT_EQ(!reporter.exceptions.empty(), row.reported);
  // Whatever happened, the next listing leaves no sync owed.
  const int syncs_before = failing.syncs;
  EXPECT_TRUE(folder.FindFirstSpoolFile().has_value());
  EXPECT_EQ(failing.syncs - syncs_before, row.reported ? 1 : 0);
  EXPECT_TRUE(folder.FindFirstSpoolFile().has_value());
  EXPECT_EQ(failing.syncs - syncs_before, row.reported ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, SpoolFolderSyncFailure,
                         ::testing::Values(SyncFailureRow{"SyncedFirstTime", 0, false, true, false},
                                           SyncFailureRow{"SyncedOnATry", 2, false, true, false},
                                           SyncFailureRow{"NeverSyncedRefusesTheWrite", 3, false, false, true},
                                           SyncFailureRow{"BatchSyncedOnATry", 2, true, true, false},
                                           SyncFailureRow{"BatchNeverSyncedIsOwed", 3, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder that will not sync fails every packet alike: told once in the operator log and the
// exception report, and once when it syncs again, with the count of repeats.
TEST_F(SpoolFolderTest, FolderThatWillNotSyncIsToldOnceAndWhenItSyncsAgain) {
  test::FailingSyncFiles failing;
  SpoolFolder folder(failing, clock, dir.Path() + "/", reporter, {});
  // 1000 failures outlast all four batches, so every write meets a failing sync, yet each write
  // still counts.
  failing.failures_left = 1000;
  for (int i = 0; i < 4; ++i) {
    const SpoolFolder::Batch batch(folder);
    clock.Advance(1);
    EXPECT_TRUE(folder.WriteSpoolFile(mtStoredEvent, kEvent));
  }
  failing.failures_left = 0;
  EXPECT_TRUE(folder.FindFirstSpoolFile().has_value());
  // Four failing batches give one exception report and one log line. The recovery at the listing
  // adds the second line, carrying the count of repeats.
  EXPECT_EQ(reporter.exceptions.size(), 1u);
  ASSERT_EQ(reporter.log_lines.size(), 2u);
  EXPECT_EQ(reporter.log_lines[0].rfind("Не удалось сохранить на диск папку спула " + dir.Path() + "/: ", 0), 0u);
  EXPECT_EQ(reporter.log_lines[1].rfind("Папка спула снова сохраняется на диск: " + dir.Path() + "/ (повторялось ", 0), 0u)
      << reporter.log_lines[1];
}

}  // namespace
}  // namespace drv
