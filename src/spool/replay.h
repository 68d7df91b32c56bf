#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "serverlink/server_link_port.h"
#include "spool/spool_files.h"

namespace drv {

// Sends the spool back to the server, one file at a time: the file in flight goes again
// every 3 seconds until the server acknowledges it; the acknowledgement deletes it and sends
// the next one at once, so the spool drains at the server's pace. The 200 ms tick is the
// fallback. A file is never queued again while its message is still queued or awaits its
// reply: a second copy on the wire would earn a second acknowledgement, which could delete a
// newer file of the same name.
//
// The folder is read a batch at a time from where the last batch stopped, each batch oldest
// first. Before a file goes it is checked: a regular file holding a known record of exactly
// its size; anything else is set aside as .bad. A file the server answers without
// acknowledging goes behind the others; one that is refused or breaks the connection
// kRefusalLimit times is set aside. A refusal counts only when the server acknowledged some
// stored record since its previous refusal: refusing everything is the server's fault, and
// the files then wait their 3 seconds and go again instead.
//
// Step() runs one step at a time; a step that finds another running returns at once, so a
// slow or blocking file never holds up the caller. With RunOnOwnThread() every file step
// (reading, deleting, setting aside) runs on the replay's own thread, never on the main
// thread or the link thread.
class SpoolReplay final {
 public:
  static constexpr uint64_t kResendWaitMs = 3000;
  // Refusals (replies that are not an acknowledgement, connections ended on its message) of
  // one file before it is set aside.
  static constexpr int kRefusalLimit = 3;
  static constexpr int kInterruptionLimit = kRefusalLimit;
  static constexpr std::size_t kBatchSize = 256;
  // Files a step may check and set aside before it gives the rest to the next step.
  static constexpr int kChecksPerStep = 16;
  static constexpr uint64_t kThreadTickMs = 200;

  // `link` is nullptr when no server link exists; nothing is replayed then, nor when
  // `send_k8` is false.
  SpoolReplay(const Clock& clock, SpoolFolder& spool, ServerLinkPort* link, bool send_k8);
  ~SpoolReplay();
  SpoolReplay(const SpoolReplay&) = delete;
  SpoolReplay& operator=(const SpoolReplay&) = delete;

  // Steps send only while `may_send` holds (records held in memory go first).
  void SetGate(std::function<bool()> may_send) { may_send_ = std::move(may_send); }
  // `task` runs every `interval_ms` beside the steps: on the own thread, else from Wake().
  void SetHousekeeping(std::function<void()> task, uint64_t interval_ms) {
    housekeeping_ = std::move(task);
    housekeeping_interval_ms_ = interval_ms;
  }
  void RunOnOwnThread();
  void StopThread();
  // Nudges the own thread to step now; a step on the caller's thread without one.
  void Wake();

  void Step();

  // The reply read right after the message of `path` acknowledged it.
  void SpoolAcknowledged(const std::string& path);
  // Any other reply to it.
  void ReplayAnswered(const std::string& path);
  // An established connection ended while the message of `path` was on the wire.
  void ReplayInterrupted(const std::string& path);
  // Its message left the queue unanswered (its connection ended or never came up).
  void ReplayWithdrawn(const std::string& path);
  void ReleaseReplayWait();

  // Path of the file sent last; empty until the first one goes.
  std::string ReplayPath() const;
  // Wall time the last file went (0 at start-up; a day back after a release), for display.
  DateTime LastReplayTime() const;
  // Files set aside as .bad since start.
  uint64_t SetAsideCount() const;
  // Files acknowledged and deleted since start.
  uint64_t RemovedCount() const { return removed_.load(); }

  // Why the spool file `info`/`type`/`payload_size` must not be sent; empty when it may.
  static std::string RejectReason(bool regular, uint32_t type, std::size_t payload_size);

 private:
  enum class Event { kAcknowledged, kAnswered, kInterrupted, kWithdrawn };

  void Handle(Event event, const std::string& path);
  void Acknowledged(const std::string& path);
  void Refused(const std::string& path, bool answered);
  void ReleaseLocked();
  void Post(Event event, const std::string& path);
  // The message of `path` is no longer queued nor awaited.
  void EndQueuedLocked(const std::string& path);
  // The next file to check: the one in flight when its wait is over, else the next name of
  // the listing, else a deferred one.
  std::optional<std::string> NextCandidate();
  bool FillBatch();
  void SetAside(const std::string& path, const std::string& why);
  void RunThread();
  void Housekeeping();

  const Clock& clock_;
  SpoolFolder& spool_;
  ServerLinkPort* link_;
  bool send_k8_;
  std::function<bool()> may_send_;
  std::function<void()> housekeeping_;
  uint64_t housekeeping_interval_ms_ = 0;
  std::optional<uint64_t> housekeeping_at_;

  std::mutex step_mutex_;  // one step at a time, whichever thread runs it
  mutable std::mutex mutex_;
  std::string replay_path_;
  DateTime last_replay_time_ = 0;
  // Monotonic time of the last send; empty while nothing holds the next one back. The
  // wait runs on this clock so that setting the wall clock back cannot stall the spool.
  std::optional<uint64_t> last_send_mono_;
  // The file sent last and not yet answered; it goes again when the wait is over.
  std::string in_flight_;
  // The file whose message is queued or awaits its reply; nothing goes again meanwhile.
  std::string queued_;
  std::map<std::string, int> refusals_;
  uint64_t acknowledged_ = 0;  // files acknowledged since start
  std::optional<uint64_t> acknowledged_at_last_refusal_;
  uint64_t set_aside_ = 0;
  std::atomic<uint64_t> removed_{0};

  // Listing state, under step_mutex_.
  std::unique_ptr<FolderListing> listing_;
  std::deque<std::string> batch_;
  std::deque<std::string> deferred_order_;
  std::deque<std::string> refused_turn_;  // deferred files having their turn after a pass
  bool pass_open_ = false;                 // a listing of the folder is being read
  std::set<std::string> deferred_;

  // Own thread.
  std::thread thread_;
  std::condition_variable wake_cv_;
  std::deque<std::pair<Event, std::string>> events_;  // under mutex_
  bool wake_ = false;
  bool stop_ = false;
};

}  // namespace drv
