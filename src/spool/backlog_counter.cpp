/*
 * Counts the spool folder's waiting *.dd8 files, its *.dd8.bad files and the oldest waiting file's
 * time. A pass lists the folder in batches and stats each waiting name. When a pass ends, Publish
 * stores its figures together with the spool's running totals read as it began. FullPass runs a
 * whole pass; Step moves a pass kept in pass_ forward a batch per call. Current adds to the
 * published figures what those totals have moved since.
 */
#include "spool/backlog_counter.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace drv {
namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 127; a name shorter than
// the tail never matches.
bool EndsWithNoCase(std::string_view name, std::string_view tail) {
  if (name.size() < tail.size()) return false;
  return std::equal(tail.begin(), tail.end(), name.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                    });
}

constexpr std::size_t kFullPassBatch = 1024;

}  // namespace

SpoolBacklogCounter::SpoolBacklogCounter(FileSystem& files, std::string prefix, CountFn written, CountFn removed,
                                         CountFn set_aside)
    : files_(files), written_(std::move(written)), removed_(std::move(removed)), set_aside_(std::move(set_aside)) {
  PrefixParts parts = SplitPrefix(prefix);
  folder_ = std::move(parts.folder);
  name_part_ = std::move(parts.name_part);
  folder_prefix_ = std::move(parts.folder_prefix);
}

void SpoolBacklogCounter::BeginPass(Pass& pass) {
  pass = Pass{};
  pass.written_at_start = written_ ? written_() : 0;
  pass.removed_at_start = removed_ ? removed_() : 0;
  pass.set_aside_at_start = set_aside_ ? set_aside_() : 0;
  // ListFolder reports an error with a true value: the pass then has no listing, Advance ends it
  // at once, and it publishes zero files with folder_readable false.
  if (files_.ListFolder(folder_, pass.listing)) {
    pass.listing.reset();
    pass.figures.folder_readable = false;
  }
}

bool SpoolBacklogCounter::Advance(Pass& pass, std::size_t max) {
  if (!pass.listing) return true;
  std::vector<std::string> names;
  const bool more = pass.listing->Next(max, names);
  for (const std::string& name : names) {
    // The 4 is the length of the shortest tail, ".dd8".
    if (name.size() < name_part_.size() + 4 || !name.starts_with(name_part_)) continue;
    const bool waiting = EndsWithNoCase(name, ".dd8");
    const bool set_aside = !waiting && EndsWithNoCase(name, ".dd8.bad");
    if (!waiting && !set_aside) continue;
    if (set_aside) {
      ++pass.figures.set_aside;
      continue;
    }
    FileInfo info;
    // A file acknowledged and deleted since the listing simply does not count.
    if (files_.Stat(folder_prefix_ + name, info) || info.kind != FileKind::kRegular) continue;
    ++pass.figures.files;
    // 0 means no oldest time yet, so the first counted file always sets it.
    if (pass.figures.oldest_modified_ms == 0 || info.modified_ms < pass.figures.oldest_modified_ms) {
      pass.figures.oldest_modified_ms = info.modified_ms;
    }
  }
  // A listing error marks the folder unreadable only at the pass's end; names read before it still
  // count.
  if (!more && pass.listing->error()) pass.figures.folder_readable = false;
  return !more;
}

void SpoolBacklogCounter::Publish(Pass& pass) {
  std::lock_guard lock(mutex_);
  published_.figures = pass.figures;
  published_.written_at_start = pass.written_at_start;
  published_.removed_at_start = pass.removed_at_start;
  published_.set_aside_at_start = pass.set_aside_at_start;
  have_figures_ = true;
}

void SpoolBacklogCounter::FullPass() {
  std::lock_guard step_lock(step_mutex_);
  Pass pass;
  BeginPass(pass);
  while (!Advance(pass, kFullPassBatch)) {
  }
  Publish(pass);
}

void SpoolBacklogCounter::Step() {
  std::lock_guard step_lock(step_mutex_);
  if (!pass_open_) {
    BeginPass(pass_);
    pass_open_ = true;
  }
  // One pass spans many calls: only the call whose Advance reports the end publishes and closes
  // it, and the next call begins a fresh pass.
  if (!Advance(pass_, kNamesPerStep)) return;
  pass_open_ = false;
  Publish(pass_);
}

SpoolBacklogCounter::Figures SpoolBacklogCounter::Current() const {
  const uint64_t written = written_ ? written_() : 0;
  const uint64_t removed = removed_ ? removed_() : 0;
  const uint64_t set_aside = set_aside_ ? set_aside_() : 0;
  std::lock_guard lock(mutex_);
  Figures figures = published_.figures;
  if (!have_figures_) return figures;
  // What the spool did since the pass began; a file it wrote or removed during the pass may
  // be counted twice or not at all until the next pass ends.
  const int64_t files = static_cast<int64_t>(figures.files) +
                        static_cast<int64_t>(written - published_.written_at_start) -
                        static_cast<int64_t>(removed - published_.removed_at_start) -
                        static_cast<int64_t>(set_aside - published_.set_aside_at_start);
  // Example: a pass counted 10 files against totals of 100 written and 90 removed; at 105 and 93
  // now, with nothing set aside, the result is 10 + 5 - 3 = 12. Set-aside files move from files to
  // set_aside. A negative result is clamped to 0.
  figures.files = static_cast<std::size_t>(std::max<int64_t>(0, files));
  figures.set_aside += static_cast<std::size_t>(set_aside - published_.set_aside_at_start);
  // The oldest time is only what the last pass saw; with no file waiting it is cleared.
  if (figures.files == 0) figures.oldest_modified_ms = 0;
  return figures;
}

}  // namespace drv
