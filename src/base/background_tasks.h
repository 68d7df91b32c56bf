#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"

namespace drv {

// Runs posted tasks in order on a thread of its own, so that whoever posts them never waits
// for what they wait for (a file on a slow or hung disk). Without the thread (tests, the
// simulator) the host runs them with RunPending().
class BackgroundTasks {
 public:
  static constexpr std::size_t kDefaultLimit = 10000;

  explicit BackgroundTasks(const Clock& clock, std::size_t limit = kDefaultLimit);
  // Ends the thread once it has run what is queued; see StopWithin for a bounded end.
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  void Start();
  // Queues `task`; false (counted in Dropped) when `limit` tasks already wait or the thread
  // was let go. Once the thread has ended after a stop, `task` runs at once on the caller.
  bool Post(std::function<void()> task);
  // Runs what is queued on the caller's thread, when no thread of its own runs; the count run.
  std::size_t RunPending();
  // Lets the thread run what is queued until the monotonic clock reaches `deadline_ms`; then
  // the rest is dropped. True when the thread has ended; false when it is stuck in a task
  // and was let go: it still uses this object and whatever its task uses, which must then
  // outlive the process's end.
  bool StopWithin(uint64_t deadline_ms);

  std::size_t Waiting() const;
  // The thread has ended (after StopWithin, also one that was let go).
  bool ThreadEnded() const;
  uint64_t Dropped() const { return dropped_.load(); }
  // Tasks dropped since the last call: for a writer to tell once it has caught up.
  uint64_t TakeNewlyDropped();

 private:
  void Run();

  const Clock& clock_;
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;      // run what is queued, then end
  bool abandon_ = false;   // end after the task that runs now
  bool ended_ = false;
  std::thread thread_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> dropped_told_{0};
};

// Hands lines to `write` in order on a thread of its own, so that a reader that stalls (a
// stopped pager on standard output) never stalls the caller. At most `limit` lines wait;
// beyond that they are dropped, and `dropped_line` of their count is written once the writer
// catches up. Before Start and after a stop that ended the thread, lines are written at once;
// after a stop that had to let a stuck writer go, they are dropped.
class QueuedLines {
 public:
  using Write = std::function<void(const std::string& line)>;
  QueuedLines(const Clock& clock, Write write, std::function<std::string(uint64_t dropped)> dropped_line,
              std::size_t limit = BackgroundTasks::kDefaultLimit);
  void Start() {
    tasks_->Start();
    started_ = true;
  }
  void Put(std::string line);
  // Writes what waits within `bound_ms`; the rest is counted on the error stream.
  void StopWithin(uint64_t bound_ms, const std::string& what);

 private:
  const Clock& clock_;
  Write write_;
  std::function<std::string(uint64_t)> dropped_line_;
  bool started_ = false;
  std::unique_ptr<BackgroundTasks> tasks_;
};

// Ends `tasks` within `bound_ms`; what could not run is counted on the error stream, naming
// `what`. A thread stuck in a task is let go together with the object, which then stays for
// the rest of the process (whatever its task uses must too).
void StopTasksWithin(std::unique_ptr<BackgroundTasks>& tasks, const Clock& clock, uint64_t bound_ms,
                     const std::string& what);

}  // namespace drv
