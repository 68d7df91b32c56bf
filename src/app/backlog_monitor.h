#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "spool/spool_backlog.h"

namespace drv {

// Records not yet answered by the server: spool files on disk and records held in memory.
struct Backlog {
  std::size_t spool_files = 0;
  double oldest_age_seconds = 0;  // of the oldest spool file
  std::size_t held = 0;
  std::size_t set_aside = 0;  // *.dd8.bad, waiting for the operator, not for the server
  bool empty() const { return spool_files == 0 && held == 0; }
};

// One line for the window, the tray and the service status (UTF-8).
std::string BacklogText(const Backlog& backlog);
inline constexpr const char kBacklogEmptyText[] = "Очередь на отправку пуста";
inline constexpr const char kBacklogStartedText[] = "Есть неотправленные события: ";
inline constexpr const char kBacklogDrainedText[] = "Очередь неотправленных событий пуста.";

// Tells how a drain of the spool goes: it starts with the first file delivered while files
// wait, gets a line at most every 10 s while files go (files left, rate, time to go) and one
// line when no file is left (how many went, in how long). A drain over within 10 s gets only
// its end line; an interval in which nothing went (the server away) gets none.
class DrainProgress {
 public:
  static constexpr uint64_t kProgressIntervalMs = 10000;

  // `files_left`: spool files waiting, nothing while unknown; `delivered`: files delivered
  // since start, a running total. A line when one is due.
  std::optional<std::string> Update(uint64_t now_ms, std::optional<std::size_t> files_left, uint64_t delivered);
  bool Draining() const { return draining_; }

  static std::string ProgressText(std::size_t files_left, double files_per_second);
  static std::string EndText(uint64_t files, uint64_t duration_ms);

 private:
  bool started_ = false;
  bool draining_ = false;
  uint64_t seen_at_ = 0;  // the last update
  uint64_t seen_delivered_ = 0;
  uint64_t drain_started_at_ = 0;
  uint64_t drain_base_ = 0;  // `delivered` before the drain
  uint64_t interval_started_at_ = 0;
  uint64_t interval_base_ = 0;
};

// Keeps the backlog figures current without listing the spool folder on every tick (a folder
// may hold many thousands of files) and decides what is worth telling: an operator line
// when a backlog appears and when it has drained, and an announcement for the headless
// output and the service status when the counts change, at most once every 10 s.
// Runs on the main thread.
class BacklogMonitor {
 public:
  static constexpr uint64_t kScanIntervalMs = 10000;
  static constexpr uint64_t kAnnounceIntervalMs = 10000;

  using ScanFn = std::function<SpoolBacklogScan()>;
  using HeldFn = std::function<std::size_t()>;
  // Spool files delivered since start, a running total.
  using DeliveredFn = std::function<uint64_t()>;

  BacklogMonitor(const Clock& clock, ScanFn scan, HeldFn held_count, DeliveredFn delivered = {});

  struct Step {
    std::optional<std::string> drain_line;     // how a drain of the spool goes; told first
    std::optional<std::string> operator_line;  // backlog appeared or drained
    std::optional<std::string> announcement;   // BacklogText worth repeating
  };
  // Called often (about once a second); scans the folder when the last scan is 10 s old.
  Step Tick();
  // The next Tick lists the folder whatever the time (the spool has just changed).
  void ScanSoon() { scan_due_ = true; }

  // The figures now: the oldest file's age moves on between scans.
  Backlog Current() const;
  // The text of the last announcement (the figures of that moment).
  const std::string& AnnouncedText() const { return announced_text_; }

 private:
  const Clock& clock_;
  ScanFn scan_;
  HeldFn held_count_;
  DeliveredFn delivered_;
  DrainProgress drain_;
  bool scan_due_ = true;
  uint64_t scanned_at_ = 0;
  SpoolBacklogScan last_scan_;
  std::size_t held_ = 0;
  bool was_empty_ = true;
  bool announced_ = false;
  uint64_t announced_at_ = 0;
  std::size_t announced_files_ = 0;
  std::size_t announced_held_ = 0;
  std::size_t announced_set_aside_ = 0;
  std::string announced_text_;
};

}  // namespace drv
