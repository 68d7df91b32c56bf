/*
 * Gathers the driver's spool backlog, link states and counters for the operator's display and an
 * optional metrics file. FiguresOf turns the keeper, link and replay counters into hooks, each
 * giving zero while that part does not exist. Start fixes the metrics path and takes the first
 * backlog figures; each later Tick refreshes the figures when due, passes the backlog monitor's
 * lines and announcements to the callbacks, and writes metrics on their interval. The backlog
 * comes from the driver's own counts when it keeps them, otherwise from a periodic folder scan run
 * through std::async. Metrics files are written through the driver's file writer.
 */
#include "app/driver_monitor.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "spool/spool_backlog.h"

namespace drv {

// The hooks hold a raw pointer to the driver, so they must not be called after the driver is
// destroyed.
DriverMonitor::Hooks DriverMonitor::FiguresOf(Driver& driver) {
  Driver* d = &driver;
  return Hooks{
      .held_count =
          [d] {
            const SpoolKeeper* keeper = d->keeper();
            return keeper ? keeper->HeldCount() : std::size_t{0};
          },
      .events_sent =
          [d] {
            const ServerLink* link = d->link();
            return link ? link->EventsDelivered() : uint64_t{0};
          },
      .events_spooled =
          [d] {
            const SpoolKeeper* keeper = d->keeper();
            return keeper ? keeper->SpooledEvents() : uint64_t{0};
          },
      .link_states_spooled =
          [d] {
            const SpoolKeeper* keeper = d->keeper();
            return keeper ? keeper->SpooledLinkStates() : uint64_t{0};
          },
      .connection_attempts =
          [d] {
            const ServerLink* link = d->link();
            return link ? link->ConnectionAttempts() : uint64_t{0};
          },
      .connections_made =
          [d] {
            const ServerLink* link = d->link();
            return link ? link->ConnectionsMade() : uint64_t{0};
          },
      .spool_files_delivered =
          [d] {
            const SpoolReplay* replay = d->replay();
            return replay ? replay->RemovedCount() : uint64_t{0};
          },
  };
}

// The backlog monitor reads through this object: the latest scan, plus the held and delivered
// counts, each zero when its hook is empty.
DriverMonitor::DriverMonitor(const Clock& clock, Driver& driver, Reporter& reporter, Hooks hooks,
                             std::string current_folder)
    : clock_(clock),
      driver_(driver),
      reporter_(reporter),
      hooks_(std::move(hooks)),
      current_folder_(std::move(current_folder)),
      backlog_(
          clock, [this] { return LatestScan(); },
          [this] { return hooks_.held_count ? hooks_.held_count() : std::size_t{0}; },
          [this] { return hooks_.spool_files_delivered ? hooks_.spool_files_delivered() : uint64_t{0}; }) {}

DriverMonitor::~DriverMonitor() {
  // An unfinished scan is waited for, so none is still reading the folder after the monitor is
  // gone.
  if (scanning_.valid()) scanning_.wait();
}

void DriverMonitor::StartScanWhenDue() {
  // The spool's own counts need no scan; the backlog monitor is only asked to read again.
  if (driver_.KeepsBacklogCounts()) {
    backlog_.ScanSoon();  // the spool's own counts cost nothing to read
    return;
  }
  if (scanning_.valid()) {
    // A zero-length wait polls without blocking: while a scan runs, the old figures stay and no
    // second scan starts.
    if (scanning_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    latest_ = scanning_.get();
    // The wall-clock time of collection lets LatestScan age the oldest file until the next scan.
    latest_at_ = UnixNowSeconds();
    backlog_.ScanSoon();  // the new figures at this tick
  }
  const uint64_t now = clock_.MonotonicMs();
  // Example: with a 10000 ms interval, a scan started at 5000 ms allows the next at 15000 ms or
  // later.
  if (scanned_ && now - scan_started_ < BacklogMonitor::kScanIntervalMs) return;
  scanned_ = true;
  scan_started_ = now;
  scanning_ = std::async(std::launch::async,
                         [&files = driver_.files(), prefix = SpoolPrefix()] {
                           return ScanSpoolBacklog(files, prefix, UnixNowSeconds());
                         });
}

std::string DriverMonitor::SpoolPrefix() const {
  const Settings& s = driver_.settings();
  // The spool's own rule: the prefix as it stands; empty is the working folder.
  return s.PathForSoob.empty() ? driver_.PathIn("") : driver_.PathIn(s.PathForSoob);
}

SpoolBacklogScan DriverMonitor::LatestScan() const {
  if (driver_.KeepsBacklogCounts()) {
    SpoolBacklogScan counted;
    if (const auto figures = driver_.BacklogFigures()) {
      counted.files = figures->files;
      counted.set_aside = figures->set_aside;
      counted.folder_readable = figures->folder_readable;
      // Example: oldest file modified at 1000000 ms, wall clock now 1060 s, gives 60 s; clock skew
      // is clamped to 0.
      if (figures->files > 0 && figures->oldest_modified_ms > 0) {
        counted.oldest_age_seconds =
            std::max(0.0, UnixNowSeconds() - static_cast<double>(figures->oldest_modified_ms) / 1000.0);
      }
    } else {
      // Before the spool's first pass the figures are marked unknown rather than shown as zero.
      counted.known = false;
    }
    return counted;
  }
  SpoolBacklogScan scan = latest_;
  // A scan that found a 30 s old file 5 s ago reports 35 s, since that file has aged since the
  // scan.
  if (scan.files > 0) scan.oldest_age_seconds += std::max(0.0, UnixNowSeconds() - latest_at_);
  return scan;
}

void DriverMonitor::Start() {
  const std::string& metrics_file = driver_.settings().MetricsFile;
  if (!metrics_file.empty()) {
    metrics_path_ = driver_.PathIn(metrics_file);
    const std::string folder = driver_.PathIn("");
    // When the working folder's path is empty, the instance is named after current_folder_.
    instance_ = MetricsInstance(std::getenv("DRVLARNA_INSTANCE"), folder.empty() ? current_folder_ : folder);
  }
  // The first figures before anything is told: a backlog left from the last run shows at once.
  latest_at_ = UnixNowSeconds();
  // The spool counts for itself, its first pass off the main thread; else one scan now.
  if (!driver_.KeepsBacklogCounts()) latest_ = ScanSpoolBacklog(driver_.files(), SpoolPrefix(), latest_at_);
  // The start counts as a scan, so the next scan waits a full interval.
  scanned_ = true;
  scan_started_ = clock_.MonotonicMs();
  started_ = true;
  // started_ must be set first, because Tick does nothing before Start; this call shows the
  // figures at once.
  Tick();
}

LinkStates DriverMonitor::Links() const {
  LinkStates links;
  links.has_server_link = driver_.HasServerLink();
  links.server_connected = driver_.ServerConnected();
  links.station_link_ok = driver_.StationLinkOk();
  links.port_open = driver_.SerialPortDriver1().PortOpen();
  return links;
}

void DriverMonitor::Tick() {
  if (!started_) return;
  StartScanWhenDue();
  const BacklogMonitor::Step step = backlog_.Tick();
  // A drain line goes out before the step's operator line, so the callback receives them in that
  // order.
  if (step.drain_line && OnOperatorLine) OnOperatorLine(*step.drain_line);
  if (step.operator_line && OnOperatorLine) OnOperatorLine(*step.operator_line);
  if (step.announcement && OnBacklogAnnounced) OnBacklogAnnounced(*step.announcement);
  if (OnBacklogText) OnBacklogText(BacklogText(backlog_.Current()));

  const uint64_t now = clock_.MonotonicMs();
  // The first tick with a metrics path writes at once; after that, one write per
  // kMetricsIntervalMs.
  if (!metrics_path_.empty() && (!metrics_written_ || now - metrics_at_ >= kMetricsIntervalMs)) {
    metrics_written_ = true;
    metrics_at_ = now;
    WriteMetrics();
  }
}

MetricsSnapshot DriverMonitor::Snapshot() const {
  const LinkStates links = Links();
  const Backlog backlog = backlog_.Current();
  MetricsSnapshot s;
  s.server_connected = links.server_connected;
  s.station_link_ok = links.station_link_ok;
  s.port_open = links.port_open;
  s.spool_files = backlog.spool_files;
  s.spool_oldest_age_seconds = backlog.oldest_age_seconds;
  s.held_in_memory = backlog.held;
  s.spool_set_aside = backlog.set_aside;
  s.lines_received = driver_.line_protocol() != nullptr ? driver_.line_protocol()->LinesReceived() : 0;
  // An empty hook counts as zero, as in FiguresOf.
  const auto count = [](const std::function<uint64_t()>& hook) { return hook ? hook() : uint64_t{0}; };
  s.events_sent = count(hooks_.events_sent);
  s.events_spooled = count(hooks_.events_spooled);
  s.link_states_spooled = count(hooks_.link_states_spooled);
  s.connection_attempts = count(hooks_.connection_attempts);
  s.connections_made = count(hooks_.connections_made);
  return s;
}

void DriverMonitor::WriteMetrics() {
  // Takes nothing of this object: it may run on the driver's file writer after this is gone.
  auto write = [&files = driver_.files(), &reporter = reporter_, failing = metrics_failing_, path = metrics_path_,
                text = RenderMetrics(Snapshot(), instance_)] {
    std::string error;
    // The snapshot and text were made when the lambda was built, on the caller's thread; only the
    // file write runs later.
    if (WriteFileAtomically(files, path, text, &error)) {
      *failing = false;
    } else if (!failing->exchange(true)) {  // once until a write succeeds again
      reporter.ReportException("metrics file", error);
    }
  };
  // A hung disk must not hold up the port.
  driver_.WriteOnFileWriter("metrics file", std::move(write));
}

}  // namespace drv
