/*
 * Drives a BacklogMonitor and a DrainProgress on a fake clock to pin down when the spool folder is
 * listed, when operator lines and announcements appear, and what drain progress reports say. The
 * fixture builds the monitor over lambdas that return the test's own folder scan and held count,
 * so a test changes the backlog just by assigning those fields before ticking. Run advances one
 * second per tick and Collect keeps whatever optional text each step carries. Drain replays a
 * steady drain and records the second of every line DrainProgress gives, and the parameterized
 * cases fix the exact wording of BacklogText.
 */
#include "app/backlog_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_clock.h"

namespace drv {
namespace {

class BacklogMonitorTest : public testing::Test {
 protected:
  // The scan lambda counts each call in scans_, which lets tests tell a real folder listing from a
  // tick that reuses the last one; the held count is read without counting.
  BacklogMonitor monitor_{clock_,
                          [this] {
                            ++scans_;
                            return folder_;
                          },
                          [this] { return held_; }};

  // Ticks once a second for `seconds`, collecting what the monitor says.
  void Run(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      // The clock moves before the tick, so Run(n) ends n seconds after the current time.
      clock_.Advance(1000);
      Collect(monitor_.Tick());
    }
  }
  void Collect(const BacklogMonitor::Step& step) {
    // Only fields that are set are kept, so lines_ and announced_ hold just what the monitor chose
    // to say.
    if (step.operator_line) lines_.push_back(*step.operator_line);
    if (step.announcement) announced_.push_back(*step.announcement);
  }

  test::FakeClock clock_;
  SpoolBacklogScan folder_;
  std::size_t held_ = 0;
  int scans_ = 0;
  std::vector<std::string> lines_;
  std::vector<std::string> announced_;
};

TEST_F(BacklogMonitorTest, ListsTheFolderEveryTenSecondsOrWhenAsked) {
  // The first tick at 0 s scans. Nine more seconds do not, the tenth (at 10 s) does, and after
  // ScanSoon a single second is enough for a third scan.
  Collect(monitor_.Tick());
  EXPECT_EQ(scans_, 1);
  Run(9);
  EXPECT_EQ(scans_, 1);
  Run(1);
  EXPECT_EQ(scans_, 2);
  monitor_.ScanSoon();
  Run(1);
  EXPECT_EQ(scans_, 3);
}

TEST_F(BacklogMonitorTest, OperatorLinesWhenBacklogStartsAndDrains) {
  Collect(monitor_.Tick());
  EXPECT_TRUE(lines_.empty()) << "nothing waiting at start says nothing";
  folder_ = {.files = 3, .oldest_age_seconds = 42, .folder_readable = true};
  // A folder change shows only at a scan, so Run(10) reaches the 10 s scan; 42 seconds are
  // rendered as 0:00:42.
  Run(10);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], std::string(kBacklogStartedText) + "Очередь: файлов 3 (старейший 0:00:42)");
  folder_ = {};
  Run(10);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1], kBacklogDrainedText);

  // Records held in memory are a backlog too, seen at the next tick without a scan.
  held_ = 2;
  // Held records are read every tick, so one second is enough here, whereas the folder needed a
  // scan.
  Run(1);
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[2], std::string(kBacklogStartedText) + "Очередь: в памяти 2");
  held_ = 0;
  Run(1);
  EXPECT_EQ(lines_.back(), kBacklogDrainedText);
}

TEST_F(BacklogMonitorTest, AnnouncesChangesAtMostEveryTenSeconds) {
  Collect(monitor_.Tick());
  ASSERT_EQ(announced_, std::vector<std::string>{kBacklogEmptyText});
  // The count changes every second for 25 s: announcements at 10 s spacing only.
  for (int i = 1; i <= 25; ++i) {
    held_ = static_cast<std::size_t>(i);
    Run(1);
  }
  EXPECT_EQ(announced_, (std::vector<std::string>{kBacklogEmptyText, "Очередь: в памяти 10",
                                                   "Очередь: в памяти 20"}));
  // The last change is told once its interval has passed; a steady backlog is not repeated.
  Run(30);
  // Within the next 30 s the pending value 25 is announced once, which makes four announcements.
  // Nothing repeats after that while the count stays the same.
  EXPECT_EQ(announced_.size(), 4u);
  EXPECT_EQ(announced_.back(), "Очередь: в памяти 25");
  EXPECT_EQ(monitor_.AnnouncedText(), announced_.back());
}

TEST_F(BacklogMonitorTest, OldestAgeMovesOnBetweenScans) {
  folder_ = {.files = 1, .oldest_age_seconds = 100, .folder_readable = true};
  Collect(monitor_.Tick());
  clock_.Advance(5500);
  // Current extrapolates the age of the oldest file from the last scan, so 100 s plus the 5.5 s
  // since then gives 105.5 without a new listing.
  EXPECT_DOUBLE_EQ(monitor_.Current().oldest_age_seconds, 105.5);
  // Age alone is no change worth announcing.
  Run(30);
  // Only the first announcement exists: the age grows, but the text stays the same.
  EXPECT_EQ(announced_.size(), 1u);
}

// A drain seen once a second: `rate` files go every second from `files` until none is left.
struct Drained {
  std::vector<std::pair<uint64_t, std::string>> lines;  // second of the drain, line
};

// Second 0 gives the starting count. Each later second removes min(files, rate) and adds it to
// delivered. The loop continues while files remain or while progress still reports a drain, so the
// end line that follows the last file is captured too.
Drained Drain(std::size_t files, std::size_t rate, uint64_t delivered_before = 0) {
  DrainProgress progress;
  Drained drained;
  uint64_t delivered = delivered_before;
  progress.Update(0, files, delivered);
  for (uint64_t second = 1; files > 0 || progress.Draining(); ++second) {
    const std::size_t went = std::min(files, rate);
    files -= went;
    delivered += went;
    if (auto line = progress.Update(second * 1000, files, delivered)) drained.lines.emplace_back(second, *line);
  }
  return drained;
}

TEST(DrainProgressTest, LongDrainToldEveryTenSecondsThenAtItsEnd) {
  // 1500 files at 60 a second: at 10 s 900 are left, 15 s away; at 20 s 300 are left, 5 s away; at
  // 25 s the end line appears. It counts 1500 although delivered started at 7, so only files
  // delivered during the drain are counted.
  const Drained drained = Drain(1500, 60, /*delivered_before=*/7);
  ASSERT_EQ(drained.lines.size(), 3u);
  EXPECT_EQ(drained.lines[0], (std::pair<uint64_t, std::string>{
                                  10, "Отправка спула: осталось файлов 900, скорость 60,0 файла/с, до конца примерно 0:00:15"}));
  EXPECT_EQ(drained.lines[1].first, 20u);
  EXPECT_EQ(drained.lines[1].second,
            "Отправка спула: осталось файлов 300, скорость 60,0 файла/с, до конца примерно 0:00:05");
  EXPECT_EQ(drained.lines[2], (std::pair<uint64_t, std::string>{
                                  25, "Отправка спула закончена: доставлено файлов 1500 за 0:00:25"}));
}

TEST(DrainProgressTest, ShortDrainGetsOnlyItsEndLine) {
  // 3 files at 100 a second end in second 1, and 450 at 50 a second end in second 9. Both end
  // before the first ten-second report, so each drain gets only its end line.
  for (const auto& [files, rate] : {std::pair<std::size_t, std::size_t>{3, 100}, {450, 50}}) {
    const Drained drained = Drain(files, rate);
    ASSERT_EQ(drained.lines.size(), 1u) << files;
    EXPECT_EQ(drained.lines[0].second, DrainProgress::EndText(files, drained.lines[0].first * 1000));
  }
}

TEST(DrainProgressTest, PauseUnknownFiguresAndIdleSpoolSayNothing) {
  DrainProgress progress;
  // Files waiting while nothing goes (the server away) is no drain.
  progress.Update(0, 100, 0);
  for (uint64_t s = 1; s <= 30; ++s) EXPECT_EQ(progress.Update(s * 1000, 100, 0), std::nullopt);
  // Files go; then the server goes away for 15 s: that interval gets no line.
  EXPECT_EQ(progress.Update(31000, 80, 20), std::nullopt);
  // The figures fit a drain timed from the last idle update at 30 s: 40 files in 10 s is 4.0 a
  // second, 60 left at that rate is 15 s, and the end at 53 s is 23 s after 30 s.
  EXPECT_EQ(progress.Update(40000, 60, 40),
            "Отправка спула: осталось файлов 60, скорость 4,0 файла/с, до конца примерно 0:00:15");
  // Between 40 s and 50 s nothing was delivered, so that interval gets no report.
  EXPECT_EQ(progress.Update(50000, 60, 40), std::nullopt);
  // The count of the folder is not known yet: no end however few files it shows.
  EXPECT_EQ(progress.Update(52000, std::nullopt, 50), std::nullopt);
  EXPECT_EQ(progress.Update(53000, 0, 100), "Отправка спула закончена: доставлено файлов 100 за 0:00:23");
  EXPECT_FALSE(progress.Draining());
  // Once the end line has been given, further updates at zero say nothing.
  EXPECT_EQ(progress.Update(54000, 0, 100), std::nullopt);
}

TEST_F(BacklogMonitorTest, DrainLinesComeFromTheFilesDeliveredAndTheCount) {
  uint64_t delivered = 0;
  // The fourth lambda feeds the delivered count, which drain lines are computed from.
  BacklogMonitor monitor(clock_, [this] { return folder_; }, [] { return std::size_t{0}; }, [&] { return delivered; });
  folder_ = {.files = 30, .oldest_age_seconds = 1, .folder_readable = true};
  EXPECT_EQ(monitor.Tick().drain_line, std::nullopt);
  clock_.Advance(1000);
  folder_ = {};
  delivered = 30;
  // ScanSoon makes this tick list the now empty folder. That one tick then yields both the drain's
  // end line and the drained operator line.
  monitor.ScanSoon();
  const BacklogMonitor::Step step = monitor.Tick();
  EXPECT_EQ(step.drain_line, "Отправка спула закончена: доставлено файлов 30 за 0:00:01");
  EXPECT_EQ(step.operator_line, kBacklogDrainedText);
}

struct TextCase {
  const char* name;
  Backlog backlog;
  const char* text;
};

class BacklogTextCase : public testing::TestWithParam<TextCase> {};

TEST_P(BacklogTextCase, Reads) { EXPECT_EQ(BacklogText(GetParam().backlog), GetParam().text); }

// 3725.9 s is shown as 1:02:05, with the fraction dropped. Whole days are written ahead of the
// clock time, and held and set-aside counts are appended after the file part.
INSTANTIATE_TEST_SUITE_P(
    Cases, BacklogTextCase,
    testing::Values(TextCase{"Empty", {}, "Очередь на отправку пуста"},
                    TextCase{"FilesOnly", {.spool_files = 12, .oldest_age_seconds = 3725.9, .held = 0},
                             "Очередь: файлов 12 (старейший 1:02:05)"},
                    TextCase{"DaysOld", {.spool_files = 1, .oldest_age_seconds = 2 * 86400 + 61, .held = 0},
                             "Очередь: файлов 1 (старейший 2 сут. 0:01:01)"},
                    TextCase{"Both", {.spool_files = 2, .oldest_age_seconds = 0, .held = 7},
                             "Очередь: файлов 2 (старейший 0:00:00), в памяти 7"},
                    TextCase{"SetAsideOnly", {.set_aside = 3}, "Очередь на отправку пуста, отложено файлов 3"},
                    TextCase{"FilesAndSetAside", {.spool_files = 1, .oldest_age_seconds = 5, .held = 0, .set_aside = 1},
                             "Очередь: файлов 1 (старейший 0:00:05), отложено файлов 1"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drv
