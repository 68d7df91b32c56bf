/*
 * Watches the gap since the line last received and, whenever that gap crosses the Attention limit
 * in either direction, flips the station-link flag, calls the indicator callback, raises or clears
 * the operator notice, and sends or spools a link-state record. Step is the periodic entry point:
 * it measures the elapsed time, keeps it as text and hands it to Supervise. Any exception there
 * becomes an error code instead of escaping.
 */
#include "receiver/supervision.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include "base/date_time.h"
#include "base/error_list.h"
#include "base/guarded.h"
#include "wire/message_types.h"

namespace drv {
namespace {

// Shows the gap as hours:minutes:seconds within its day, e.g. 3,725,000 ms is 3725 s and reads
// "01:02:05".
std::string FormatElapsed(int64_t elapsed_ms) {
  const int64_t seconds = (elapsed_ms % kMsPerDayInt) / 1000;
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(seconds / 3600),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  return text;
}

constexpr char kNoticeKey[] = "station link";

}  // namespace

StationSupervision::StationSupervision(const Clock& clock, const Settings& settings, const LineProtocol& line,
                                       Reporter& reporter, SendOrSpoolFn send_or_spool,
                                       IndicatorFn station_indicator_changed, ErrorCodeWriter write_error_code)
    : clock_(clock),
      settings_(settings),
      line_(line),
      reporter_(reporter),
      send_or_spool_(std::move(send_or_spool)),
      station_indicator_changed_(std::move(station_indicator_changed)),
      write_error_code_(std::move(write_error_code)),
      notices_([&reporter](const std::string& text) { reporter.OperatorLog(text); }),
      receive_ms_at_start_(line.LastReceiveMonotonicMs()) {
  // Without a supplied writer, step failures go to the global WriteErrorCode.
  if (!write_error_code_) write_error_code_ = [](int32_t code) { WriteErrorCode(code); };
}

void StationSupervision::Step() {
  try {
    // The monotonic stamp may lie before the clock's zero at start-up; it never lies ahead.
    const int64_t elapsed_ms =
        std::max<int64_t>(0, static_cast<int64_t>(clock_.MonotonicMs()) - line_.LastReceiveMonotonicMs());
    elapsed_text_ = FormatElapsed(elapsed_ms);
    Supervise(elapsed_ms);
  } catch (...) {
    // Taken before the writer runs, so if the writer throws as well, the report carries both
    // exception texts.
    const std::string step_error = CurrentExceptionText();
    try {
      write_error_code_(kStepErrorCode);
    } catch (...) {
      reporter_.ReportException("station supervision", step_error + "; error list: " + CurrentExceptionText());
    }
  }
}

void StationSupervision::Supervise(int64_t elapsed_ms) {
  // Whole milliseconds, so a gap of exactly Attention counts as within.
  const int64_t attention_ms = std::llround(settings_.Attention * kMsPerDay);
  const bool within = elapsed_ms <= attention_ms;
  // Acts only on transitions, so a gap that stays over the limit raises the notice and sends its
  // record once.
  if (within == station_link_ok_) return;

  // Changed first: should the report fail, the change is not reported again.
  station_link_ok_ = within;
  if (station_indicator_changed_) station_indicator_changed_();
  if (within) {
    notices_.Clear(kNoticeKey, kBackText);
  } else if (line_.LastReceiveMonotonicMs() == receive_ms_at_start_) {
    notices_.Raise(kNoticeKey, kNothingSinceStartText);
  } else {
    notices_.Raise(kNoticeKey, kLostText + FormatTime(settings_.Attention));
  }

  TLinkStateRecord record;
  // Only the low byte of FirstNumber goes into the record, e.g. 300 becomes 44.
  record.FirstNumberByte = static_cast<uint8_t>(static_cast<uint32_t>(settings_.FirstNumber) & 0xFFu);
  record.TimeStamp = clock_.Now();
  record.LinkLost = within ? 0 : 1;
  const auto bytes = record.Bytes();
  if (send_or_spool_) send_or_spool_(mtLinkState, bytes);
}

}  // namespace drv
