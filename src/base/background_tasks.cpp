/*
 * Runs queued closures on one worker thread under a single mutex and condition variable; stop_,
 * abandon_ and ended_ decide how the thread ends and how Post behaves afterwards. StopTasksWithin
 * bounds the stop and leaks the object if the thread is stuck. QueuedLines writes lines through
 * this, directly before Start.
 */
#include "base/background_tasks.h"

#include <cstdio>
#include <utility>

namespace drv {

BackgroundTasks::BackgroundTasks(const Clock& clock, std::size_t limit) : clock_(clock), limit_(limit) {}

BackgroundTasks::~BackgroundTasks() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundTasks::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

bool BackgroundTasks::Post(std::function<void()> task) {
  bool ended = false;
  {
    std::lock_guard lock(mutex_);
    // An ended thread takes no queue, so the limit applies only while it runs; after a let-go stop
    // every post is refused.
    if (abandon_ || (!ended_ && tasks_.size() >= limit_)) {
      ++dropped_;
      return false;
    }
    // Checked under the lock: a task posted as the thread ends is never left unrun.
    ended = ended_;
    if (!ended) tasks_.push_back(std::move(task));
  }
  if (ended) {
    task();
  } else {
    changed_.notify_all();
  }
  return true;
}

std::size_t BackgroundTasks::RunPending() {
  if (thread_.joinable()) return 0;
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
}

void BackgroundTasks::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || abandon_ || !tasks_.empty(); });
      // stop_ alone ends the loop only once the queue is empty, so everything queued before a stop
      // still runs.
      if (abandon_ || tasks_.empty()) {
        // Last: once told, nothing of this object is touched by this thread again.
        ended_ = true;
        changed_.notify_all();
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

bool BackgroundTasks::StopWithin(uint64_t deadline_ms) {
  if (!thread_.joinable()) {
    RunPending();
    return true;
  }
  std::unique_lock lock(mutex_);
  stop_ = true;
  changed_.notify_all();
  clock_.WaitUntil(changed_, lock, deadline_ms, [this] { return ended_; });
  if (!ended_) {
    // Past the deadline, the thread is told to quit after its current task, and the waiting tasks
    // are counted as dropped and discarded.
    abandon_ = true;
    dropped_ += tasks_.size();
    tasks_.clear();
    changed_.notify_all();
  }
  const bool ended = ended_;
  lock.unlock();
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
  return ended;
}

uint64_t BackgroundTasks::TakeNewlyDropped() {
  const uint64_t dropped = dropped_.load();
  // exchange stores the current total: with 7 dropped and 5 told before, this returns 2, and the
  // next call returns 0 until more are dropped.
  return dropped - dropped_told_.exchange(dropped);
}

void StopTasksWithin(std::unique_ptr<BackgroundTasks>& tasks, const Clock& clock, uint64_t bound_ms,
                     const std::string& what) {
  if (!tasks) return;
  const bool ended = tasks->StopWithin(clock.MonotonicMs() + bound_ms);
  if (const uint64_t dropped = tasks->TakeNewlyDropped(); dropped > 0) {
    std::fprintf(stderr, "%s: %llu writes dropped at the stop\n", what.c_str(),
                 static_cast<unsigned long long>(dropped));
  }
  // Release without delete keeps the object alive for the detached thread that may still use it.
  if (!ended) static_cast<void>(tasks.release());
}

QueuedLines::QueuedLines(const Clock& clock, Write write, std::function<std::string(uint64_t)> dropped_line,
                         std::size_t limit)
    : clock_(clock),
      write_(std::move(write)),
      dropped_line_(std::move(dropped_line)),
      tasks_(std::make_unique<BackgroundTasks>(clock, limit)) {}

void QueuedLines::Put(std::string line) {
  if (!tasks_) return;  // a stuck writer was let go at the stop
  if (!started_) {
    write_(line);
    return;
  }
  tasks_->Post([this, line = std::move(line)] {
    // The dropped count is written on the worker thread, ahead of the first line that follows the
    // gap.
    if (const uint64_t dropped = tasks_->TakeNewlyDropped(); dropped > 0) write_(dropped_line_(dropped));
    write_(line);
  });
}

void QueuedLines::StopWithin(uint64_t bound_ms, const std::string& what) {
  if (started_) StopTasksWithin(tasks_, clock_, bound_ms, what);
}

bool BackgroundTasks::ThreadEnded() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::size_t BackgroundTasks::Waiting() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

}  // namespace drv
