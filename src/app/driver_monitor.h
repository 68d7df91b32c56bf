#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "app/backlog_monitor.h"
#include "app/driver.h"
#include "app/metrics.h"
#include "app/service_notify.h"
#include "base/clock.h"
#include "base/reporting.h"

namespace drv {

// What every host of the driver does once a second: keeps the backlog figures and tells of
// them (the backlog line, the drain's progress, the operator lines), and writes the metrics
// file. Runs on the main thread; the host owns the timer.
class DriverMonitor {
 public:
  // Figures kept by other parts of the driver; an unset hook counts as 0.
  struct Hooks {
    std::function<std::size_t()> held_count;   // records held in memory
    std::function<uint64_t()> events_sent;     // events answered by the server
    std::function<uint64_t()> events_spooled;       // event records written to spool files
    std::function<uint64_t()> link_states_spooled;  // station-link records written to spool files
    std::function<uint64_t()> connection_attempts;  // every attempt to connect to the server
    std::function<uint64_t()> connections_made;     // attempts that ended connected
    std::function<uint64_t()> spool_files_delivered;  // spool files the server acknowledged
  };
  // The hooks read from the driver's own parts.
  static Hooks FiguresOf(Driver& driver);

  static constexpr uint64_t kTickIntervalMs = 1000;
  static constexpr uint64_t kMetricsIntervalMs = 10000;

  // `current_folder`: the process's working folder, the installation's name in the metrics
  // when the driver works there.
  DriverMonitor(const Clock& clock, Driver& driver, Reporter& reporter, Hooks hooks, std::string current_folder);
  ~DriverMonitor();
  DriverMonitor(const DriverMonitor&) = delete;
  DriverMonitor& operator=(const DriverMonitor&) = delete;

  // After the driver's start-up: the first figures, told at once.
  void Start();
  // One round of work, about once a second.
  void Tick();

  LinkStates Links() const;
  MetricsSnapshot Snapshot() const;
  const BacklogMonitor& backlog() const { return backlog_; }

  // The backlog line, on every tick (window status line, tray hint).
  std::function<void(const std::string& text)> OnBacklogText;
  // The backlog line when it changed noticeably, at most once every 10 s (headless output).
  std::function<void(const std::string& text)> OnBacklogAnnounced;
  // Operator lines (without date and time) for the operator log.
  std::function<void(const std::string& text)> OnOperatorLine;

 private:
  void WriteMetrics();
  // The folder is listed on a thread of its own (100,000 files take about half a second),
  // every 10 s; the backlog reads the last listing, its age brought up to now.
  void StartScanWhenDue();
  SpoolBacklogScan LatestScan() const;
  std::string SpoolPrefix() const;

  const Clock& clock_;
  Driver& driver_;
  Reporter& reporter_;
  Hooks hooks_;
  std::string current_folder_;
  BacklogMonitor backlog_;
  bool started_ = false;
  std::string metrics_path_;
  std::string instance_;
  bool metrics_written_ = false;
  uint64_t metrics_at_ = 0;
  // Read and set by whichever thread writes the metrics file.
  std::shared_ptr<std::atomic<bool>> metrics_failing_ = std::make_shared<std::atomic<bool>>(false);
  std::future<SpoolBacklogScan> scanning_;
  bool scanned_ = false;
  uint64_t scan_started_ = 0;
  SpoolBacklogScan latest_;
  double latest_at_ = 0;  // wall time of the listing, seconds since 1970
};

}  // namespace drv
