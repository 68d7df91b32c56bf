#pragma once

#include <atomic>
#include <iostream>
#include <mutex>
#include <ostream>
#include <string>

#include "base/background_tasks.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/operator_notice.h"
#include "base/rotating_log.h"

namespace drv {

inline constexpr const char kExceptionLogFileName[] = "drvlarna-errors.log";

// The general exception report: where every error that no handler caught ends up. Each
// report is one line "dd.MM.yyyy hh:mm:ss <where>: <what>", written to the error stream and
// appended to a log file. It never throws, never waits for anyone and never ends the
// program: the caller's handler is simply left and the program goes on. Safe to call from
// any thread.
class ExceptionReport {
 public:
  static constexpr uint64_t kStopBoundMs = 2000;

  ExceptionReport(FileSystem& files, const Clock& clock, std::string file_path = kExceptionLogFileName,
                  std::ostream* err = &std::cerr);
  // Writes what is queued within kStopBoundMs; the rest is counted on the error stream.
  ~ExceptionReport();
  ExceptionReport(const ExceptionReport&) = delete;
  ExceptionReport& operator=(const ExceptionReport&) = delete;

  // From now on reports are written by a thread of their own, so that no caller waits for a
  // slow or hung disk nor for another caller stuck in a write. At most `limit` reports wait;
  // beyond that they are dropped, and their count is reported once the writer catches up.
  void WriteOnOwnThread(std::size_t limit = BackgroundTasks::kDefaultLimit);
  // Writes what is queued within kStopBoundMs and ends the writer; later reports are written
  // by their callers again, unless the writer was stuck and let go: then they are dropped.
  void StopWriter();

  void Report(const std::string& where, const std::string& what) noexcept;

  // The line Report writes, without the line end.
  std::string FormatLine(const std::string& where, const std::string& what) const;

  const std::string& file_path() const { return file_path_; }
  // The file's size limits (LogMaxKB, LogFiles); until set, the defaults of the settings.
  void SetLimitsKB(int32_t max_kb, int32_t keep_files);
  // Where a file that cannot be written is told: once when the failures start, counted, and
  // once when the file takes reports again. Without it they are not told.
  void SetNotices(OperatorNotices* notices) { notices_ = notices; }

 private:
  // The stream and the file, in the order reported; on the writer's thread when it runs.
  void Write(const std::string& line) noexcept;

  const Clock& clock_;
  const std::string file_path_;
  std::ostream* const err_;
  std::mutex mutex_;  // held across I/O: taken by the writer's thread alone when it runs
  RotatingLog file_;  // guarded by mutex_
  std::unique_ptr<BackgroundTasks> writer_;
  std::atomic<bool> writer_let_go_{false};
  OperatorNotices* notices_ = nullptr;
};

}  // namespace drv
