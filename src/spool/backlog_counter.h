#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/files.h"

namespace drv {

// The backlog figures of the spool folder at a cost that does not grow with the backlog:
// one full pass over the folder at start (on a thread of its own, so the port never waits
// for it), then counts kept from what the spool writes and deletes, and a slow re-check
// that reads a few names per step from where the last step stopped and, at the end of
// each pass, corrects the counts and the oldest file's time.
class SpoolBacklogCounter {
 public:
  struct Figures {
    std::size_t files = 0;          // *.dd8 waiting
    std::size_t set_aside = 0;      // *.dd8.bad
    int64_t oldest_modified_ms = 0;  // of the oldest file waiting; 0 without
    bool folder_readable = true;
  };
  // Running totals the spool keeps: files written to and removed from the folder since start.
  using CountFn = std::function<uint64_t()>;

  static constexpr std::size_t kNamesPerStep = 64;

  SpoolBacklogCounter(FileSystem& files, std::string prefix, CountFn written, CountFn removed, CountFn set_aside);

  // A whole pass now.
  void FullPass();
  // Up to kNamesPerStep names of the re-check; a pass that ends publishes its figures.
  void Step();
  Figures Current() const;

 private:
  struct Pass {
    std::unique_ptr<FolderListing> listing;
    Figures figures;
    uint64_t written_at_start = 0;
    uint64_t removed_at_start = 0;
    uint64_t set_aside_at_start = 0;
  };

  // Reads up to `max` names into the pass; true when the pass has ended.
  bool Advance(Pass& pass, std::size_t max);
  void Publish(Pass& pass);
  void BeginPass(Pass& pass);

  FileSystem& files_;
  std::string folder_;
  std::string name_part_;
  std::string folder_prefix_;
  CountFn written_;
  CountFn removed_;
  CountFn set_aside_;

  std::mutex step_mutex_;  // one pass at a time
  Pass pass_;
  bool pass_open_ = false;

  mutable std::mutex mutex_;
  Pass published_;  // figures and the counts they were taken against
  bool have_figures_ = false;
};

}  // namespace drv
