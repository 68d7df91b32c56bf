/*
 * Appends text to files that are opened and closed on each call, and keeps one log bounded by
 * size. Append checks the file's size through Stat and calls Rotate when the next text would pass
 * max_bytes_. It then appends the text whatever the outcome. rotation_failing_ carries over
 * between calls, so a run of failed rotations reaches on_problem_ once.
 */
#include "base/rotating_log.h"

#include <utility>

namespace drv {

bool AppendToFile(FileSystem& files, const std::string& path, std::string_view text, std::string* error, bool afresh) {
  std::unique_ptr<WritableFile> file;
  std::error_code failure = afresh ? files.CreateOrTruncate(path, file) : files.OpenAppend(path, file);
  if (!failure) failure = file->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  // Close runs even after a failed write, but its own error is kept only when nothing failed
  // before it.
  if (file) {
    const std::error_code closed = file->Close();
    if (!failure) failure = closed;
  }
  if (!failure) return true;
  if (error != nullptr) *error = failure.message();
  return false;
}

RotatingLog::RotatingLog(FileSystem& files, std::string path, uint64_t max_bytes, int32_t keep_files,
                         ProblemFn on_problem)
    : files_(files),
      path_(std::move(path)),
      max_bytes_(max_bytes),
      keep_files_(keep_files),
      on_problem_(std::move(on_problem)) {}

void RotatingLog::SetLimits(uint64_t max_bytes, int32_t keep_files) {
  max_bytes_ = max_bytes;
  keep_files_ = keep_files < 0 ? 0 : keep_files;
}

void RotatingLog::SetLimitsKB(int32_t max_kb, int32_t keep_files) {
  // Widened before multiplying so a large kilobyte count cannot overflow int; 10240 gives 10485760
  // bytes.
  SetLimits(max_kb > 0 ? static_cast<uint64_t>(max_kb) * 1024u : 0u, keep_files);
}

bool RotatingLog::Append(std::string_view text, std::string* error) {
  if (max_bytes_ > 0) {
    FileInfo info;
    const bool has_size = !files_.Stat(path_, info);
    // An empty file, or one Stat cannot read, is never rotated, so a single line longer than the
    // limit still lands in the file. Example: limit 1000, size 900 and text 150 give 1050, so the
    // file rotates first.
    if (has_size && info.size > 0 && info.size + text.size() > max_bytes_) {
      std::string what;
      if (Rotate(&what)) {
        rotation_failing_ = false;
      } else if (!rotation_failing_) {
        rotation_failing_ = true;
        if (on_problem_) on_problem_("cannot rotate " + path_ + ": " + what + "; the file grows on");
      }
    }
  }

  return AppendToFile(files_, path_, text, error);
}

bool RotatingLog::Rotate(std::string* what) {
  const auto fail = [&](const std::string& step, std::error_code error) {
    *what = step + ": " + error.message();
    return false;
  };
  const auto gone = [](std::error_code error) { return error == std::errc::no_such_file_or_directory; };
  if (keep_files_ == 0) {
    const std::error_code error = files_.Remove(path_);
    return !error || fail("remove " + path_, error);
  }
  // Oldest first, so no rename lands on a file still kept: a step that fails stops the
  // rotation before anything kept is overwritten.
  const std::string oldest = RotatedPath(keep_files_);
  if (const std::error_code error = files_.Remove(oldest); error && !gone(error)) return fail("remove " + oldest, error);
  // With keep_files_ 3: NAME.3 is removed, NAME.2 becomes NAME.3, NAME.1 becomes NAME.2, then NAME
  // becomes NAME.1. An older file that is missing is skipped, but a missing NAME fails the
  // rotation.
  for (int32_t k = keep_files_ - 1; k >= 1; --k) {
    const std::string from = RotatedPath(k);
    const std::error_code error = files_.Replace(from, RotatedPath(k + 1));
    if (error && !gone(error)) return fail("rename " + from, error);
  }
  const std::string first = RotatedPath(1);
  if (const std::error_code error = files_.Replace(path_, first)) return fail("rename to " + first, error);
  return true;
}

}  // namespace drv
