#include "base/background_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/gate.h"

namespace drv {
namespace {

using test::Gate;

class BackgroundTasksTest : public ::testing::Test {
 protected:
  test::FakeClock clock;
  std::mutex ran_mutex;
  std::vector<int> ran;
  std::function<void()> Note(int n) {
    return [this, n] {
      std::lock_guard lock(ran_mutex);
      ran.push_back(n);
    };
  }
  std::vector<int> Expected(int count) {
    std::vector<int> numbers;
    for (int n = 0; n < count; ++n) numbers.push_back(n);
    return numbers;
  }
};

TEST_F(BackgroundTasksTest, ATaskThatHangsHoldsUpNoPosterAndTheRestRunInOrderAfterIt) {
  BackgroundTasks tasks(clock);
  tasks.Start();
  Gate gate;
  tasks.Post([&] { gate.Pass(); });
  ASSERT_TRUE(gate.WaitEntered());
  for (int n = 0; n < 1000; ++n) EXPECT_TRUE(tasks.Post(Note(n)));
  EXPECT_EQ(tasks.Waiting(), 1000u);
  gate.Open();
  EXPECT_TRUE(tasks.StopWithin(clock.MonotonicMs() + 1000));
  EXPECT_EQ(ran, Expected(1000));
  EXPECT_EQ(tasks.Dropped(), 0u);
}

// What is posted once the thread has ended after its stop (the last writes of a stop) runs
// at once on the caller: it is never left in a queue nobody runs.
TEST_F(BackgroundTasksTest, APostAfterTheThreadHasEndedRunsOnTheCaller) {
  BackgroundTasks tasks(clock);
  tasks.Start();
  EXPECT_TRUE(tasks.Post(Note(0)));
  ASSERT_TRUE(tasks.StopWithin(clock.MonotonicMs() + 1000));
  EXPECT_TRUE(tasks.Post(Note(1)));
  EXPECT_EQ(ran, Expected(2));
  EXPECT_EQ(tasks.Waiting(), 0u);
  EXPECT_EQ(tasks.Dropped(), 0u);
}

TEST_F(BackgroundTasksTest, PastItsLimitATaskIsDroppedAndCounted) {
  BackgroundTasks tasks(clock, 3);
  for (int n = 0; n < 5; ++n) tasks.Post(Note(n));
  EXPECT_EQ(tasks.Dropped(), 2u);
  EXPECT_EQ(tasks.RunPending(), 3u) << "without a thread the caller runs them";
  EXPECT_EQ(ran, Expected(3));
}

TEST_F(BackgroundTasksTest, AStopLetsAThreadStuckInATaskGoOnceItsDeadlineHasPassed) {
  BackgroundTasks tasks(clock);
  tasks.Start();
  Gate gate;
  tasks.Post([&] { gate.Pass(); });
  tasks.Post(Note(0));
  ASSERT_TRUE(gate.WaitEntered());

  const uint64_t deadline = clock.MonotonicMs() + 500;
  std::atomic<bool> stopped{false};
  bool ended = true;
  std::thread stop([&] {
    ended = tasks.StopWithin(deadline);
    stopped = true;
  });
  // Only the fake clock ends the stop's wait.
  for (int i = 0; i < 100000 && !stopped; ++i) {
    clock.Advance(10);
    std::this_thread::yield();
  }
  stop.join();
  EXPECT_FALSE(ended);
  EXPECT_GE(clock.MonotonicMs(), deadline);
  EXPECT_EQ(tasks.Dropped(), 1u) << "what waited behind the stuck task";
  EXPECT_FALSE(tasks.Post(Note(1))) << "nothing is taken once let go";

  // The task returns: the thread ends without running anything more.
  gate.Open();
  for (int i = 0; i < 30000 && !tasks.ThreadEnded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(tasks.ThreadEnded());
  EXPECT_TRUE(ran.empty());
}

// Lines reach a writer that stalls (a pipe nobody reads) in order without holding up whoever
// puts them; past the bound they are dropped and their count written once the writer flows.
TEST_F(BackgroundTasksTest, QueuedLinesKeepTheirOrderAndCountWhatTheBoundDropped) {
  Gate gate;
  std::vector<std::string> written;  // by the writer's thread; read once it has ended
  QueuedLines lines(
      clock,
      [&](const std::string& line) {
        if (line == "1") gate.Pass();
        written.push_back(line);
      },
      [](uint64_t dropped) { return "dropped " + std::to_string(dropped); }, 2);
  lines.Put("before the start");
  EXPECT_EQ(written, std::vector<std::string>{"before the start"}) << "written at once";
  lines.Start();
  lines.Put("1");
  ASSERT_TRUE(gate.WaitEntered());
  for (int n = 2; n <= 5; ++n) lines.Put(std::to_string(n));
  gate.Open();
  lines.StopWithin(1000, "test output");
  lines.Put("after the stop");
  EXPECT_EQ(written,
            (std::vector<std::string>{"before the start", "1", "dropped 2", "2", "3", "after the stop"}));
}

}  // namespace
}  // namespace drv
