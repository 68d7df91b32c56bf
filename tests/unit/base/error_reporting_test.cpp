/*
 * Checks three parts of error reporting. WriteErrorCode appends coded lines to the error list.
 * ExceptionReport writes timestamped one-line reports to a stream and a log file, including
 * rotation, notices for files that cannot be written, many threads, and its own writer thread with
 * a bound. RunGuarded runs a body and passes escaping exceptions to a Reporter. ExceptionReport
 * tests use a FakeClock fixed at 14:03:07.250, so every line's time is known in advance.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error_list.h"
#include "base/exception_report.h"
#include "base/guarded.h"
#include "support/fake_clock.h"
#include "support/unprivileged.h"

#include "support/hanging_files.h"
#include "support/temp_dir.h"
#include "platform/posix_files.h"

namespace drv {
namespace {

PosixFiles posix_files;

namespace fs = std::filesystem;

using test::TempDir;

// A missing file gives an empty string, since the failed stream yields an empty range.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "ошибка №" in Windows-1251.
const std::string kWord = "\xEE\xF8\xE8\xE1\xEA\xE0\x20\xB9";

// --- WriteErrorCode ---------------------------------------------------------------

struct ErrorListCase {
  // An empty before means no file is created first.
  const char* name;
  std::string before;  // empty: no file yet
  std::vector<int32_t> codes;
  std::string after;
};

class ErrorListCaseTest : public testing::TestWithParam<ErrorListCase> {
 protected:
  TempDir dir_;
};

// Each code is written by a separate call, and each call appends one line after what is there.
TEST_P(ErrorListCaseTest, AppendsLines) {
  const ErrorListCase& c = GetParam();
  const fs::path path = dir_.path() / kErrorListFileName;
  if (!c.before.empty()) std::ofstream(path, std::ios::binary) << c.before;
  for (const int32_t code : c.codes) WriteErrorCode(posix_files, code, path.string());
  EXPECT_EQ(ReadBytes(path), c.after);
}

// Code9Bytes spells out the whole line: the prefix, '9' (0x39), CR, LF. The other rows show codes
// printed as signed decimal, 0 and -5 included, up to 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorListCaseTest,
    testing::Values(
        ErrorListCase{"Code9Bytes", "", {9}, "\xEE\xF8\xE8\xE1\xEA\xE0\x20\xB9\x39\x0D\x0A"},
        ErrorListCase{"TwoCallsAppend", "", {19, 9}, kWord + "19\r\n" + kWord + "9\r\n"},
        ErrorListCase{"AfterExistingContent", "old line\r\n", {11}, "old line\r\n" + kWord + "11\r\n"},
        ErrorListCase{"ZeroAndNegative", "", {0, -5}, kWord + "0\r\n" + kWord + "-5\r\n"},
        ErrorListCase{"LargestCode", "", {2147483647}, kWord + "2147483647\r\n"}),
    [](const testing::TestParamInfo<ErrorListCase>& info) { return std::string(info.param.name); });

// A missing parent folder and a folder in the file's place both end in std::runtime_error, not a
// silent failure.
TEST(ErrorList, FailureThrows) {
  TempDir dir;
  EXPECT_THROW(WriteErrorCode(posix_files, 9, (dir.path() / "missing" / kErrorListFileName).string()), std::runtime_error);
  // A folder in the file's place.
  fs::create_directory(dir.path() / kErrorListFileName);
  EXPECT_THROW(WriteErrorCode(posix_files, 9, (dir.path() / kErrorListFileName).string()), std::runtime_error);
}

// The file is write-only and the call runs unprivileged, so permissions apply. Unable to read the
// old line, WriteErrorCode leaves only its own line; read access is given back before checking.
TEST(ErrorList, UnreadableFileIsStartedAfresh) {
  TempDir dir;
  const fs::path path = dir.path() / kErrorListFileName;
  std::ofstream(path, std::ios::binary) << "old line\r\n";
  fs::permissions(path, fs::perms::owner_write);
  ASSERT_TRUE(test::RunUnprivileged(dir.path(), [&] { WriteErrorCode(posix_files, 9, path.string()); }));
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadBytes(path), kWord + "9\r\n");
}

// --- ExceptionReport --------------------------------------------------------------

class ExceptionReportTest : public testing::Test {
 protected:
  std::string LogPath() const { return (dir_.path() / "errors.log").string(); }
  TempDir dir_;
  test::FakeClock clock_{MakeDateTime({2026, 12, 5, 14, 3, 7, 250})};
  std::ostringstream err_;
};

// Each line is day.month.year, time to the second, where, ": ", what. Advancing 61000 ms moves
// 14:03:07.250 to 14:04:08.250, printed as 14:04:08.
TEST_F(ExceptionReportTest, WritesOneLineToStreamAndFile) {
  ExceptionReport report(posix_files, clock_, LogPath(), &err_);
  report.Report("Timer2Timer", "disk full");
  clock_.Advance(61000);
  report.Report("FormCreate", "Attention \"abc\" is not a time of day");
  const std::string expected =
      "05.12.2026 14:03:07 Timer2Timer: disk full\n"
      "05.12.2026 14:04:08 FormCreate: Attention \"abc\" is not a time of day\n";
  EXPECT_EQ(err_.str(), expected);
  EXPECT_EQ(ReadBytes(LogPath()), expected);
}

// Every CR and LF becomes a space, so "\r\n" gives two spaces and the "\n" in where gives one.
TEST_F(ExceptionReportTest, LineBreaksInMessageStayOnOneLine) {
  ExceptionReport report(posix_files, clock_, LogPath(), &err_);
  report.Report("Port\nChoice", "first\r\nsecond");
  EXPECT_EQ(err_.str(), "05.12.2026 14:03:07 Port Choice: first  second\n");
}

// A log file that cannot be opened does not keep the line from the stream.
TEST_F(ExceptionReportTest, UnwritableFileStillReachesStream) {
  ExceptionReport report(posix_files, clock_, (dir_.path() / "missing" / "errors.log").string(), &err_);
  report.Report("Timer2Timer", "boom");
  EXPECT_EQ(err_.str(), "05.12.2026 14:03:07 Timer2Timer: boom\n");
}

// A report file or error list that cannot be written (a folder in its place) is told in the
// operator log once while it fails, and once when it takes lines again, with the count of
// repeats; three failures give two lines in all.
TEST_F(ExceptionReportTest, FilesThatCannotBeWrittenAreToldOnceAndWhenTheyWorkAgain) {
  // One row per kind of file: how to write to a path, and how the failure and recovery notices
  // must begin.
  struct Writer {
    const char* file;
    std::function<void(const std::string& path, OperatorNotices& notices, const Clock& clock)> write;
    const char* failed;
    const char* back;
  };
  const std::vector<Writer> writers{
      {"errors.log",
       [](const std::string& path, OperatorNotices& notices, const Clock& clock) {
         std::ostringstream err;
         ExceptionReport report(posix_files, clock, path, &err);
         report.SetNotices(&notices);
         report.Report("Timer2Timer", "boom");
       },
       "Не удалось записать отчёт об ошибках ", "Отчёт об ошибках снова записывается: "},
      {"error.txt",
       [](const std::string& path, OperatorNotices& notices, const Clock&) {
         try {
           WriteErrorCode(posix_files, 9, path, &notices);
         } catch (const std::runtime_error&) {
         }
       },
       "Не удалось записать список ошибок ", "Список ошибок снова записывается: "},
  };
  // A new ExceptionReport is built for each write while the notices object is shared, so the
  // once-only telling has to be kept in OperatorNotices. Three failures give one notice; the next
  // write succeeds and gives the second, counting the 2 failures not told; the last write adds
  // nothing.
  for (const Writer& writer : writers) {
    std::vector<std::string> told;
    OperatorNotices notices([&told](const std::string& text) { told.push_back(text); });
    const std::string path = (dir_.path() / writer.file).string();
    fs::create_directory(path);
    for (int i = 0; i < 3; ++i) writer.write(path, notices, clock_);
    fs::remove(path);
    writer.write(path, notices, clock_);
    writer.write(path, notices, clock_);
    ASSERT_EQ(told.size(), 2u) << writer.file;
    EXPECT_EQ(told[0].rfind(writer.failed + path + ": ", 0), 0u) << told[0];
    EXPECT_EQ(told[1], writer.back + path + " (повторялось 2 раз)");
  }
}

// The report keeps to its size limit like the hex log; a rotation in the way is itself
// reported once, and no report is lost to it.
TEST_F(ExceptionReportTest, FileRotatesAtItsLimit) {
  // Each line here is 134 bytes: 20 for date and time, 11 for "Timer2Timer", 2 for ": ", 100 'x'
  // and a newline. So 25 reports of about 3.3 KB must rotate, and with these limits only a ".1"
  // file is kept.
  ExceptionReport report(posix_files, clock_, LogPath(), &err_);
  report.SetLimitsKB(1, 1);
  const std::string what(100, 'x');
  for (int i = 0; i < 25; ++i) report.Report("Timer2Timer", what);  // about 3 KB
  EXPECT_LE(fs::file_size(LogPath()), 1024u);
  EXPECT_LE(fs::file_size(LogPath() + ".1"), 1024u);
  EXPECT_FALSE(fs::exists(LogPath() + ".2"));

  // A folder with content replaces ".1", so rotation cannot proceed. The file then keeps growing:
  // its earlier lines (size / 134), all 20 new reports and one "cannot rotate" notice.
  fs::remove(LogPath() + ".1");
  fs::create_directories(LogPath() + ".1/inside");
  const auto before = fs::file_size(LogPath());
  for (int i = 0; i < 20; ++i) report.Report("Timer2Timer", what);
  const std::string text = ReadBytes(LogPath());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
            static_cast<long>(before / (what.size() + 34)) + 20 + 1) << "every report and one rotation notice";
  EXPECT_NE(text.find("cannot rotate"), std::string::npos);
}

// Threads may interleave their lines in any order, so both outputs are compared sorted; each line
// must arrive whole.
TEST_F(ExceptionReportTest, ReportsFromManyThreadsKeepWholeLines) {
  ExceptionReport report(posix_files, clock_, LogPath(), &err_);
  constexpr int kThreads = 4;
  constexpr int kReports = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&report, t] {
      for (int i = 0; i < kReports; ++i) report.Report("thread" + std::to_string(t), "report " + std::to_string(i));
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kReports; ++i) {
      expected.push_back("05.12.2026 14:03:07 thread" + std::to_string(t) + ": report " + std::to_string(i));
    }
  }
  std::sort(expected.begin(), expected.end());
  for (const std::string& text : {err_.str(), ReadBytes(LogPath())}) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, expected);
  }
}

// With a writer of its own, a report returns at once even while the disk hangs and another
// thread's report is stuck in its write; the reports reach the file in order once the disk
// returns.
TEST_F(ExceptionReportTest, AHungDiskHoldsUpNoReporterAndTheReportsFollowInOrder) {
  test::HangingFiles files(posix_files);
  {
    // The report's scope closes before the file is read, so destroying it must let the writer
    // finish the queued reports.
    ExceptionReport report(files, clock_, LogPath(), &err_);
    report.WriteOnOwnThread();
    files.Hang();
    report.Report("first", "1");
    ASSERT_TRUE(files.WaitStuck());
    auto other = std::async(std::launch::async, [&report] { report.Report("other thread", "2"); });
    const bool returned = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    report.Report("main", "3");
    EXPECT_TRUE(returned) << "a report waited for another's write";
    // While the first write is stuck nothing has reached the file, yet both later Report calls
    // have returned.
    EXPECT_FALSE(fs::exists(LogPath()));
    files.Return();
  }
  const std::string expected =
      "05.12.2026 14:03:07 first: 1\n"
      "05.12.2026 14:03:07 other thread: 2\n"
      "05.12.2026 14:03:07 main: 3\n";
  EXPECT_EQ(ReadBytes(LogPath()), expected);
  EXPECT_EQ(err_.str(), expected);
}

// Past the writer's bound reports are dropped; their count is the next line written.
TEST_F(ExceptionReportTest, ReportsPastTheWritersBoundAreDroppedAndCounted) {
  test::HangingFiles files(posix_files);
  {
    // With a bound of 2, r:1 is stuck in its write, 2 and 3 wait, and 4 and 5 are dropped. The
    // count line is written right after the stuck line, before the waiting ones.
    ExceptionReport report(files, clock_, LogPath(), &err_);
    report.WriteOnOwnThread(2);
    files.Hang();
    report.Report("r", "1");
    ASSERT_TRUE(files.WaitStuck());
    for (int n = 2; n <= 5; ++n) report.Report("r", std::to_string(n));
    files.Return();
  }
  EXPECT_EQ(ReadBytes(LogPath()),
            "05.12.2026 14:03:07 r: 1\n"
            "05.12.2026 14:03:07 exception report: 2 reports dropped, the writer was behind\n"
            "05.12.2026 14:03:07 r: 2\n"
            "05.12.2026 14:03:07 r: 3\n");
}

// --- RunGuarded ---------------------------------------------------------------------

class RecordingReporter : public Reporter {
 public:
  // The call is recorded before the throw, so a test sees it even when the reporter fails.
  void ReportException(const std::string& where, const std::string& what) override {
    reports.emplace_back(where, what);
    if (fail) throw std::runtime_error("reporter down");
  }
  void OperatorLog(const std::string&) override {}

  std::vector<std::pair<std::string, std::string>> reports;
  bool fail = false;
};

TEST(RunGuarded, BodyThatFinishesReportsNothing) {
  RecordingReporter reporter;
  int runs = 0;
  EXPECT_TRUE(RunGuarded(reporter, "Timer2Timer", [&] { ++runs; }));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(reporter.reports.empty());
}

// Each row must return false and report once under the given where; a thrown non-exception such as
// 42 is reported as "unknown error".
TEST(RunGuarded, EscapingErrorsAreReportedAndSwallowed) {
  struct Row {
    const char* name;
    void (*body)();
    const char* what;
  };
  const Row rows[] = {
      {"std::exception", [] { throw std::runtime_error("disk full"); }, "disk full"},
      {"logic_error", [] { throw std::out_of_range("index 5"); }, "index 5"},
      {"not an exception", [] { throw 42; }, "unknown error"},
  };
  for (const Row& row : rows) {
    RecordingReporter reporter;
    EXPECT_FALSE(RunGuarded(reporter, "PortChoice", row.body)) << row.name;
    ASSERT_EQ(reporter.reports.size(), 1u) << row.name;
    EXPECT_EQ(reporter.reports[0].first, "PortChoice");
    EXPECT_EQ(reporter.reports[0].second, row.what) << row.name;
  }
}

// An exception thrown by the reporter itself does not escape RunGuarded, which still returns false
// after one report.
TEST(RunGuarded, FailingReporterDoesNotEscape) {
  RecordingReporter reporter;
  reporter.fail = true;
  EXPECT_FALSE(RunGuarded(reporter, "Timer2Timer", [] { throw std::runtime_error("boom"); }));
  EXPECT_EQ(reporter.reports.size(), 1u);
}

}  // namespace
}  // namespace drv
