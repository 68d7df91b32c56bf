/*
 * Checks how SpoolBacklogCounter counts the spool over an in-memory disk. FullPass lists the
 * folder once for the waiting files, the set-aside files and the oldest modification time. Current
 * then follows the written, removed and set-aside counters the fixture hands it. Step re-reads a
 * few names at a time and corrects the figures when a pass ends.
 */
#include "spool/backlog_counter.h"

#include <gtest/gtest.h>

#include <string>

#include "memory_files.h"

namespace drv {
namespace {

class SpoolBacklogCounterTest : public ::testing::Test {
 protected:
  // Every file is 24 zero bytes; only its name and modification time matter to the counter.
  void Put(const std::string& name, int64_t modified_ms) {
    disk.files["spool/" + name].bytes.assign(24, 0);
    disk.files["spool/" + name].modified_ms = modified_ms;
  }

  test::MemoryFiles disk;
  uint64_t written = 0;
  uint64_t removed = 0;
  uint64_t set_aside = 0;
  // The lambdas read the fixture's counters when they are called, so a test moves the figures by
  // bumping the counters after FullPass.
  SpoolBacklogCounter counter{disk, "spool/", [this] { return written; }, [this] { return removed; },
                              [this] { return set_aside; }};
};

TEST_F(SpoolBacklogCounterTest, FullPassCountsWaitingAndSetAsideFiles) {
  Put("5265C00.dd8", 3000);
  Put("5265C01.DD8", 1000);
  Put("5265C02.dd8.bad", 500);
  Put("5265C03.dd8.7.tmp", 100);
  Put("other.txt", 100);
  counter.FullPass();
  const auto figures = counter.Current();
  EXPECT_EQ(figures.files, 2u);
  EXPECT_EQ(figures.set_aside, 1u);
  EXPECT_EQ(figures.oldest_modified_ms, 1000);
}

TEST_F(SpoolBacklogCounterTest, CountsFollowTheSpoolWithoutListingTheFolderAgain) {
  for (int i = 0; i < 10; ++i) Put(std::to_string(5265000 + i) + ".dd8", 1000 + i);
  counter.FullPass();
  // Worked: 10 listed plus 5 written, minus 3 removed, minus 1 set aside, gives the 11 expected
  // files.
  written += 5;
  removed += 3;
  set_aside += 1;
  const auto figures = counter.Current();
  EXPECT_EQ(figures.files, 11u);
  EXPECT_EQ(figures.set_aside, 1u);
}

TEST_F(SpoolBacklogCounterTest, SlowRecheckReadsAFewNamesPerStepAndCorrectsTheFigures) {
  for (int i = 0; i < 200; ++i) Put(std::to_string(5265000 + i) + ".dd8", 1000 + i);
  counter.FullPass();
  // Files gone behind the spool's back (an operator's rm): the counts drift until the
  // re-check's pass ends.
  for (int i = 0; i < 50; ++i) disk.files.erase("spool/" + std::to_string(5265000 + i) + ".dd8");
  // 150 names remain. The figures stay at 200 until the last step of the pass, which drops the
  // files modified at 1000 to 1049 and so leaves 1050 as the oldest.
  const std::size_t steps_per_pass = 150 / SpoolBacklogCounter::kNamesPerStep + 1;
  for (std::size_t i = 0; i + 1 < steps_per_pass; ++i) {
    counter.Step();
    EXPECT_EQ(counter.Current().files, 200u) << "step " << i;
  }
  counter.Step();
  EXPECT_EQ(counter.Current().files, 150u);
  EXPECT_EQ(counter.Current().oldest_modified_ms, 1050);
}

}  // namespace
}  // namespace drv
