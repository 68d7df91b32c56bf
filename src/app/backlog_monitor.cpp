/*
 * Builds the operator's texts about unsent records and decides on each tick which of them to emit.
 * BacklogMonitor::Tick lists the spool through the injected scan function, but only when a scan
 * was asked for or the last one is 10 s old. It then reads the count held in memory and passes the
 * running delivered total to DrainProgress, which returns rate lines and an end line for a drain.
 * Finally it compares emptiness with the last tick for an operator line, and the counts with the
 * last announced ones for an announcement sent at most every 10 s.
 */
#include "app/backlog_monitor.h"

#include <cmath>
#include <cstdio>

namespace drv {
namespace {

// Floors to whole seconds and splits off days: 90061.7 gives "1 сут. 1:01:01". Hours are not
// zero-padded.
std::string FormatAge(double seconds) {
  const auto total = static_cast<long long>(std::floor(seconds));
  const long long days = total / 86400;
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total % 86400 / 3600, total % 3600 / 60, total % 60);
  return days > 0 ? std::to_string(days) + " сут. " + text : std::string(text);
}

// One decimal, with the decimal comma: "83,5".
std::string OneDecimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  std::string result(text);
  for (char& c : result) {
    if (c == '.') c = ',';
  }
  return result;
}

}  // namespace

std::string BacklogText(const Backlog& backlog) {
  const std::string set_aside =
      backlog.set_aside > 0 ? ", отложено файлов " + std::to_string(backlog.set_aside) : std::string();
  // Set-aside files do not make the backlog non-empty, but their count is still shown with the
  // empty text.
  if (backlog.empty()) return kBacklogEmptyText + set_aside;
  std::string text = "Очередь: ";
  if (backlog.spool_files > 0) {
    text += "файлов " + std::to_string(backlog.spool_files);
    text += " (старейший " + FormatAge(backlog.oldest_age_seconds) + ")";
  }
  if (backlog.held > 0) {
    if (backlog.spool_files > 0) text += ", ";
    text += "в памяти " + std::to_string(backlog.held);
  }
  return text + set_aside;
}

std::string DrainProgress::ProgressText(std::size_t files_left, double files_per_second) {
  // The time left assumes the current rate holds: 500 files at 2.0 files/s gives "0:04:10".
  return "Отправка спула: осталось файлов " + std::to_string(files_left) + ", скорость " +
         OneDecimal(files_per_second) + " файла/с, до конца примерно " +
         FormatAge(static_cast<double>(files_left) / files_per_second);
}

std::string DrainProgress::EndText(uint64_t files, uint64_t duration_ms) {
  return "Отправка спула закончена: доставлено файлов " + std::to_string(files) + " за " +
         FormatAge(static_cast<double>(duration_ms) / 1000.0);
}

std::optional<std::string> DrainProgress::Update(uint64_t now_ms, std::optional<std::size_t> files_left,
                                                 uint64_t delivered) {
  // The first call only sets a baseline, so deliveries before monitoring began never count toward
  // a drain.
  if (!started_) {
    started_ = true;
    seen_at_ = now_ms;
    seen_delivered_ = delivered;
    return std::nullopt;
  }
  // The drain is dated back to the previous update, because the deliveries that revealed it
  // happened since then.
  if (!draining_ && delivered > seen_delivered_) {
    // The files went since the last update: the drain counts from then.
    draining_ = true;
    drain_started_at_ = interval_started_at_ = seen_at_;
    drain_base_ = interval_base_ = seen_delivered_;
  }
  seen_at_ = now_ms;
  seen_delivered_ = delivered;
  if (!draining_ || !files_left) return std::nullopt;
  // Zero files left ends the drain, and a later delivery can start a new one.
  if (*files_left == 0) {
    draining_ = false;
    return EndText(delivered - drain_base_, now_ms - drain_started_at_);
  }
  // The interval restarts even when nothing went. With the server away, that interval yields no
  // line, and the next rate counts from then: 50 files in 10 s gives "5,0".
  if (now_ms - interval_started_at_ < kProgressIntervalMs) return std::nullopt;
  const uint64_t went = delivered - interval_base_;
  const double seconds = static_cast<double>(now_ms - interval_started_at_) / 1000.0;
  interval_started_at_ = now_ms;
  interval_base_ = delivered;
  if (went == 0) return std::nullopt;
  return ProgressText(*files_left, static_cast<double>(went) / seconds);
}

BacklogMonitor::BacklogMonitor(const Clock& clock, ScanFn scan, HeldFn held_count, DeliveredFn delivered)
    : clock_(clock), scan_(std::move(scan)), held_count_(std::move(held_count)), delivered_(std::move(delivered)) {}

Backlog BacklogMonitor::Current() const {
  Backlog backlog;
  backlog.spool_files = last_scan_.files;
  backlog.held = held_;
  backlog.set_aside = last_scan_.set_aside;
  // The age moves on from the last scan by the monotonic clock; with no files it stays 0.
  if (backlog.spool_files > 0) {
    backlog.oldest_age_seconds =
        last_scan_.oldest_age_seconds + static_cast<double>(clock_.MonotonicMs() - scanned_at_) / 1000.0;
  }
  return backlog;
}

BacklogMonitor::Step BacklogMonitor::Tick() {
  const uint64_t now = clock_.MonotonicMs();
  // scan_due_ starts true, so the first Tick always scans.
  if (scan_due_ || now - scanned_at_ >= kScanIntervalMs) {
    if (scan_) last_scan_ = scan_();
    scanned_at_ = now;
    scan_due_ = false;
  }
  held_ = held_count_ ? held_count_() : 0;

  Step step;
  const Backlog backlog = Current();
  if (delivered_) {
    step.drain_line = drain_.Update(now, last_scan_.known ? std::optional<std::size_t>(backlog.spool_files) : std::nullopt,
                                    delivered_());
  }
  // was_empty_ starts true, so the first non-empty backlog gives the started line.
  if (backlog.empty() != was_empty_) {
    step.operator_line = backlog.empty() ? std::string(kBacklogDrainedText)
                                         : std::string(kBacklogStartedText) + BacklogText(backlog);
    was_empty_ = backlog.empty();
  }
  const bool changed = !announced_ || backlog.spool_files != announced_files_ || backlog.held != announced_held_ ||
                       backlog.set_aside != announced_set_aside_;
  // The first announcement goes out at once. A later change waits until 10 s have passed since the
  // last announcement, and is still sent then because the counts are compared with the announced
  // ones.
  if (changed && (!announced_ || now - announced_at_ >= kAnnounceIntervalMs)) {
    announced_ = true;
    announced_at_ = now;
    announced_files_ = backlog.spool_files;
    announced_held_ = backlog.held;
    announced_set_aside_ = backlog.set_aside;
    announced_text_ = BacklogText(backlog);
    step.announcement = announced_text_;
  }
  return step;
}

}  // namespace drv
