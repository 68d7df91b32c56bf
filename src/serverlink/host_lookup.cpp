/*
 * Runs one name lookup at a time on a separate thread and keeps the results in a Shared block that
 * both this object and each running job own through shared_ptr, so a job that outlives the object
 * still has its mutex and maps. Start sets running; the job ends in Record, which clears running,
 * advances sequence and calls on_answer under the lock.
 */
#include "serverlink/host_lookup.h"

#include <system_error>
#include <thread>
#include <utility>

namespace drv {

HostLookup::HostLookup(std::shared_ptr<Resolver> resolver, std::function<void()> on_answer,
                       ThreadStarter start_thread)
    : resolver_(std::move(resolver)), shared_(std::make_shared<Shared>()), start_thread_(std::move(start_thread)) {
  shared_->on_answer = std::move(on_answer);
}

HostLookup::~HostLookup() {
  // A lookup thread still running must not call back into an owner that is gone.
  std::lock_guard lock(shared_->mutex);
  shared_->on_answer = nullptr;
}

void HostLookup::Record(Shared& shared, const std::string& host, Resolver::Answer answer) {
  std::lock_guard lock(shared.mutex);
  shared.running = false;
  ++shared.sequence;
  // Only a found answer with addresses replaces the entry in good; a failure leaves the earlier
  // addresses there for LastGood.
  if (answer.outcome == Resolver::Outcome::kFound && !answer.addresses.empty()) shared.good[host] = answer.addresses;
  shared.last[host] = Finished{shared.sequence, std::move(answer)};
  // Under the lock, so the owner's destructor cannot pass while it runs.
  if (shared.on_answer) shared.on_answer();
}

void HostLookup::Start(const std::string& host) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->running) return;
    shared_->running = true;
  }
  auto job = [shared = shared_, resolver = resolver_, host] {
    Resolver::Answer answer;
    try {
      answer = resolver->Lookup(host);
    } catch (...) {
      // Any exception becomes a default Answer (kFailed, no addresses), so Record still runs and
      // running is cleared.
      answer = Resolver::Answer{};
    }
    Record(*shared, host, std::move(answer));
  };
  try {
    if (start_thread_) {
      start_thread_(std::move(job));
    } else {
      std::thread(std::move(job)).detach();
    }
  } catch (const std::system_error&) {
    // When no thread can be started, a failed answer is recorded at once, so running does not stay
    // set and refuse every later Start.
    Record(*shared_, host, Resolver::Answer{});
  }
}

bool HostLookup::Running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

uint64_t HostLookup::Sequence() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->sequence;
}

std::optional<HostLookup::Finished> HostLookup::Last(const std::string& host) const {
  std::lock_guard lock(shared_->mutex);
  const auto it = shared_->last.find(host);
  if (it == shared_->last.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<std::string>> HostLookup::LastGood(const std::string& host) const {
  std::lock_guard lock(shared_->mutex);
  const auto it = shared_->good.find(host);
  if (it == shared_->good.end()) return std::nullopt;
  return it->second;
}

}  // namespace drv
