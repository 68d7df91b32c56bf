#include "spool/replay.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <system_error>

#include "wire/event_record.h"
#include "wire/link_state_record.h"
#include "wire/message_types.h"

namespace drv {
namespace {

constexpr std::size_t kEventRecordSize = TEventRecord::kSize;
constexpr std::size_t kLinkStateRecordSize = TLinkStateRecord::kSize;

bool EndsWithNoCase(std::string_view name, std::string_view tail) {
  if (name.size() < tail.size()) return false;
  return std::equal(tail.begin(), tail.end(), name.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                    });
}

}  // namespace

SpoolReplay::SpoolReplay(const Clock& clock, SpoolFolder& spool, ServerLinkPort* link, bool send_k8)
    : clock_(clock), spool_(spool), link_(link), send_k8_(send_k8) {}

SpoolReplay::~SpoolReplay() { StopThread(); }

std::string SpoolReplay::RejectReason(bool regular, uint32_t type, std::size_t payload_size) {
  if (!regular) return "не обычный файл";
  if (type == mtStoredEvent && payload_size == kEventRecordSize) return {};
  if (type == mtLinkState && payload_size == kLinkStateRecordSize) return {};
  if (type != mtStoredEvent && type != mtLinkState) return "неизвестный тип записи";
  return "размер не совпадает с размером записи";
}

void SpoolReplay::RunOnOwnThread() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { RunThread(); });
}

void SpoolReplay::StopThread() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SpoolReplay::Housekeeping() {
  if (!housekeeping_) return;
  const uint64_t now = clock_.MonotonicMs();
  if (housekeeping_at_ && now - *housekeeping_at_ < housekeeping_interval_ms_) return;
  housekeeping_at_ = now;
  housekeeping_();
}

void SpoolReplay::Wake() {
  if (!thread_.joinable()) {
    Housekeeping();
    Step();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    wake_ = true;
  }
  wake_cv_.notify_all();
}

void SpoolReplay::RunThread() {
  for (;;) {
    std::deque<std::pair<Event, std::string>> events;
    {
      std::unique_lock lock(mutex_);
      clock_.WaitUntil(wake_cv_, lock, clock_.MonotonicMs() + kThreadTickMs,
                       [this] { return stop_ || wake_ || !events_.empty(); });
      if (stop_) return;
      wake_ = false;
      events.swap(events_);
    }
    for (const auto& [event, path] : events) Handle(event, path);
    Housekeeping();
    Step();
  }
}

void SpoolReplay::Step() {
  if (!send_k8_ || link_ == nullptr || !link_->ServerConnected()) return;
  if (may_send_ && !may_send_()) return;
  std::unique_lock step_lock(step_mutex_, std::try_to_lock);
  if (!step_lock.owns_lock()) return;  // another step runs; the next tick comes soon
  {
    std::lock_guard lock(mutex_);
    if (!queued_.empty()) return;
    if (last_send_mono_ && clock_.MonotonicMs() - *last_send_mono_ <= kResendWaitMs) return;
  }

  for (int checks = 0; checks < kChecksPerStep; ++checks) {
    const std::optional<std::string> path = NextCandidate();
    if (!path) return;
    FileInfo info;
    if (spool_.files().Stat(*path, info)) {
      // Acknowledged meanwhile (perhaps by another driver sharing the folder): nothing to resend.
      std::lock_guard lock(mutex_);
      if (in_flight_ == *path) in_flight_.clear();
      continue;
    }
    if (info.kind != FileKind::kRegular) {
      SetAside(*path, RejectReason(false, 0, 0));
      continue;
    }
    // The size tells most wrong files before a byte is read (a huge one is never read).
    const uint64_t size = info.size;
    if (size != 4 + kEventRecordSize && size != 4 + kLinkStateRecordSize) {
      SetAside(*path, RejectReason(true, size >= 4 ? 0 : 1, size));
      continue;
    }
    const std::optional<SpoolFolder::SpoolFile> file = spool_.ReadSpoolFile(*path);
    if (!file) {  // set aside or gone meanwhile
      std::lock_guard lock(mutex_);
      if (in_flight_ == *path) in_flight_.clear();
      continue;
    }
    if (const std::string why = RejectReason(true, file->type, file->payload.size()); !why.empty()) {
      SetAside(*path, why);
      continue;
    }

    std::string previous_path;
    DateTime previous_time = 0;
    std::optional<uint64_t> previous_send;
    {
      // Stamped before the message is queued: its acknowledgement may come back before this
      // step has returned, and must then find the file in flight.
      std::lock_guard lock(mutex_);
      previous_path = replay_path_;
      previous_time = last_replay_time_;
      previous_send = last_send_mono_;
      replay_path_ = *path;
      in_flight_ = *path;
      queued_ = *path;
      last_replay_time_ = clock_.Now();
      last_send_mono_ = clock_.MonotonicMs();
    }
    if (link_->EnqueueReplayed(file->type, file->payload, *path)) return;
    // A full queue refused it: nothing is in flight, and the next step tries it again.
    std::lock_guard lock(mutex_);
    EndQueuedLocked(*path);
    replay_path_ = previous_path;
    last_replay_time_ = previous_time;
    last_send_mono_ = previous_send;
    return;
  }
}

std::optional<std::string> SpoolReplay::NextCandidate() {
  {
    std::lock_guard lock(mutex_);
    if (!in_flight_.empty()) return in_flight_;
  }
  for (;;) {
    while (!batch_.empty()) {
      std::string path = std::move(batch_.front());
      batch_.pop_front();
      if (!deferred_.contains(path)) return path;
    }
    if (FillBatch()) continue;
    // The pass over the folder is done: the files refused until now get their turn, then the
    // next pass starts from the folder's beginning. One refused again in its turn waits for
    // the end of that pass, so that a file refused every time cannot hold back new ones.
    if (pass_open_) {
      pass_open_ = false;
      refused_turn_.swap(deferred_order_);
    }
    if (!refused_turn_.empty()) {
      std::string path = std::move(refused_turn_.front());
      refused_turn_.pop_front();
      deferred_.erase(path);
      return path;
    }
    if (!listing_) {
      spool_.RetryLeftoverTemps();
      if (spool_.files().ListFolder(spool_.FolderPart(), listing_)) {
        listing_.reset();
        return std::nullopt;
      }
      pass_open_ = true;
      if (FillBatch()) continue;
    }
    return std::nullopt;
  }
}

bool SpoolReplay::FillBatch() {
  if (!listing_) return false;
  const std::string name_part = spool_.NamePart();
  const std::string path_start = spool_.Prefix().substr(0, spool_.Prefix().size() - name_part.size());
  std::vector<std::pair<int64_t, std::string>> found;
  // Names that are no spool files do not end the batch.
  while (listing_ && found.empty()) {
    std::vector<std::string> names;
    if (!listing_->Next(kBatchSize, names)) listing_.reset();
    for (const std::string& name : names) {
      if (name.size() < name_part.size() + 4 || !name.starts_with(name_part) ||
          !EndsWithNoCase(name, SpoolFolder::kExtension)) {
        continue;
      }
      std::string path = path_start + name;
      FileInfo info;
      spool_.files().Stat(path, info);  // a file gone meanwhile sorts first and is skipped later
      found.emplace_back(info.modified_ms, std::move(path));
    }
  }
  // Oldest first within the batch: the listing itself follows no order.
  std::sort(found.begin(), found.end());
  for (auto& [time, path] : found) batch_.push_back(std::move(path));
  return !found.empty();
}

void SpoolReplay::SetAside(const std::string& path, const std::string& why) {
  if (!spool_.SetAsideInvalid(path, why)) return;
  std::lock_guard lock(mutex_);
  ++set_aside_;
  refusals_.erase(path);
  EndQueuedLocked(path);
  if (path == in_flight_) {
    in_flight_.clear();
    ReleaseLocked();
  }
}

void SpoolReplay::Handle(Event event, const std::string& path) {
  switch (event) {
    case Event::kAcknowledged:
      Acknowledged(path);
      break;
    case Event::kAnswered:
      Refused(path, true);
      break;
    case Event::kInterrupted:
      Refused(path, false);
      break;
    case Event::kWithdrawn: {
      std::lock_guard lock(mutex_);
      EndQueuedLocked(path);
      break;
    }
  }
}

void SpoolReplay::EndQueuedLocked(const std::string& path) {
  if (queued_ == path) queued_.clear();
}

void SpoolReplay::Post(Event event, const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, path);
  }
  wake_cv_.notify_all();
}

void SpoolReplay::ReplayWithdrawn(const std::string& path) {
  if (thread_.joinable()) {
    Post(Event::kWithdrawn, path);
    return;
  }
  Handle(Event::kWithdrawn, path);
}

void SpoolReplay::SpoolAcknowledged(const std::string& path) {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(Event::kAcknowledged, path);
    }
    wake_cv_.notify_all();
    return;
  }
  Acknowledged(path);
  Step();
}

void SpoolReplay::ReplayAnswered(const std::string& path) {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(Event::kAnswered, path);
    }
    wake_cv_.notify_all();
    return;
  }
  Refused(path, true);
}

void SpoolReplay::ReplayInterrupted(const std::string& path) {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(Event::kInterrupted, path);
    }
    wake_cv_.notify_all();
    return;
  }
  Refused(path, false);
}

void SpoolReplay::Acknowledged(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    ++acknowledged_;
    refusals_.erase(path);
    EndQueuedLocked(path);
  }
  // A file that cannot be deleted stays and goes again when the wait is over.
  if (!spool_.RemoveSpoolFile(path)) return;
  ++removed_;
  std::lock_guard lock(mutex_);
  if (path == in_flight_) in_flight_.clear();
  ReleaseLocked();
}

void SpoolReplay::Refused(const std::string& path, bool answered) {
  bool set_aside = false;
  {
    std::lock_guard lock(mutex_);
    // A server that refuses one file after another, acknowledging none between, proves
    // nothing against any of them: it would sweep the whole spool aside in moments.
    bool counted = true;
    if (answered) {
      counted = !acknowledged_at_last_refusal_ || *acknowledged_at_last_refusal_ != acknowledged_;
      acknowledged_at_last_refusal_ = acknowledged_;
    }
    if (counted) set_aside = ++refusals_[path] >= kRefusalLimit;
    EndQueuedLocked(path);
    if (path == in_flight_) in_flight_.clear();
    // A file answered with a counted refusal goes behind the others at once; an interrupted
    // one, or one whose refusal proved nothing, when the wait is over.
    if (answered && counted && !set_aside) ReleaseLocked();
  }
  if (set_aside) {
    std::lock_guard step_lock(step_mutex_);
    if (spool_.SetAsideRefused(path)) {
      std::lock_guard lock(mutex_);
      ++set_aside_;
      refusals_.erase(path);
      ReleaseLocked();
    }
    return;
  }
  std::lock_guard step_lock(step_mutex_);
  if (deferred_.insert(path).second) deferred_order_.push_back(path);
}

void SpoolReplay::ReleaseReplayWait() {
  std::lock_guard lock(mutex_);
  ReleaseLocked();
}

void SpoolReplay::ReleaseLocked() {
  last_replay_time_ = clock_.Now() - 1.0;
  last_send_mono_.reset();
}

std::string SpoolReplay::ReplayPath() const {
  std::lock_guard lock(mutex_);
  return replay_path_;
}

DateTime SpoolReplay::LastReplayTime() const {
  std::lock_guard lock(mutex_);
  return last_replay_time_;
}

uint64_t SpoolReplay::SetAsideCount() const {
  std::lock_guard lock(mutex_);
  return set_aside_;
}

}  // namespace drv
