#include "base/exception_report.h"

#include <utility>

#include "base/date_time.h"

namespace drv {
namespace {

// A report is one line: line breaks inside a message must not start a new one.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

constexpr char kNoticeKey[] = "error report";

}  // namespace

ExceptionReport::ExceptionReport(FileSystem& files, const Clock& clock, std::string file_path, std::ostream* err)
    : clock_(clock), file_path_(std::move(file_path)), err_(err), file_(files, file_path_) {
  // A failed rotation is itself worth one line, on the error stream and in the file.
  file_.SetProblemHandler([this](const std::string& what) {
    const std::string line = FormatLine("exception report", what) + "\n";
    if (err_ != nullptr) *err_ << line << std::flush;
    file_.Append(line);
  });
}

ExceptionReport::~ExceptionReport() { StopWriter(); }

void ExceptionReport::StopWriter() {
  if (!writer_ || writer_->ThreadEnded()) return;
  StopTasksWithin(writer_, clock_, kStopBoundMs, "exception report " + file_path_);
  if (!writer_) writer_let_go_ = true;
}

void ExceptionReport::WriteOnOwnThread(std::size_t limit) {
  if (writer_) return;
  writer_ = std::make_unique<BackgroundTasks>(clock_, limit);
  writer_->Start();
}

void ExceptionReport::SetLimitsKB(int32_t max_kb, int32_t keep_files) {
  const auto apply = [this, max_kb, keep_files] {
    const std::lock_guard<std::mutex> lock(mutex_);
    file_.SetLimitsKB(max_kb, keep_files);
  };
  if (!writer_ || !writer_->Post(apply)) apply();
}

std::string ExceptionReport::FormatLine(const std::string& where, const std::string& what) const {
  return FormatDateAndTime(clock_.Now()) + " " + OneLine(where) + ": " + OneLine(what);
}

void ExceptionReport::Report(const std::string& where, const std::string& what) noexcept {
  try {
    std::string line = FormatLine(where, what) + "\n";
    if (writer_let_go_) return;
    if (writer_) {
      writer_->Post([this, line = std::move(line)] {
        if (const uint64_t dropped = writer_->TakeNewlyDropped(); dropped > 0) {
          Write(FormatLine("exception report", std::to_string(dropped) + " reports dropped, the writer was behind") +
                "\n");
        }
        Write(line);
      });
      return;
    }
    Write(line);
  } catch (...) {
    // The last resort has nowhere left to report to.
  }
}

void ExceptionReport::Write(const std::string& line) noexcept {
  try {
    bool written = true;
    std::string error;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (err_ != nullptr) {
        *err_ << line << std::flush;
      }
      // Opened for each report, so nothing stays open and a file that is locked or gone
      // now does not stop later reports from reaching it.
      if (!file_path_.empty()) written = file_.Append(line, &error);
    }
    // Told without the lock: the operator log's own failure may come back here.
    if (notices_ == nullptr) return;
    if (written) {
      notices_->Clear(kNoticeKey, "Отчёт об ошибках снова записывается: " + file_path_);
    } else {
      notices_->Raise(kNoticeKey, "Не удалось записать отчёт об ошибках " + file_path_ + ": " + error);
    }
  } catch (...) {
  }
}

}  // namespace drv
