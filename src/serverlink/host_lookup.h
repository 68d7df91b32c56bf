#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "serverlink/resolver.h"

namespace drv {

// Name lookups for the link on a thread of their own, so a slow name service never holds
// the link thread, a stop or the end of the program: a lookup still running when this
// object goes is left to finish on its own (it keeps what it needs alive by itself).
// One lookup runs at a time. Remembers, per name, the last answer that found addresses.
class HostLookup {
 public:
  struct Finished {
    uint64_t sequence = 0;  // lookups ended so far, this one included
    Resolver::Answer answer;
  };

  // Runs a lookup's job on a thread of its own; a host that steps every thread itself (the
  // simulator) gives one that keeps the job to run it later.
  using ThreadStarter = std::function<void(std::function<void()> job)>;

  // on_answer runs on the lookup thread when a lookup ends (not after this object is gone).
  // No `start_thread`: each lookup gets a detached thread.
  HostLookup(std::shared_ptr<Resolver> resolver, std::function<void()> on_answer, ThreadStarter start_thread = {});
  ~HostLookup();
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

  // Starts a lookup of `host` unless one is running; never waits for it.
  void Start(const std::string& host);
  bool Running() const;
  // Lookups ended so far.
  uint64_t Sequence() const;
  // The last lookup of `host` that ended.
  std::optional<Finished> Last(const std::string& host) const;
  // The addresses of the last lookup of `host` that found any.
  std::optional<std::vector<std::string>> LastGood(const std::string& host) const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    bool running = false;
    uint64_t sequence = 0;
    std::map<std::string, Finished> last;
    std::map<std::string, std::vector<std::string>> good;
    std::function<void()> on_answer;
  };
  static void Record(Shared& shared, const std::string& host, Resolver::Answer answer);

  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<Shared> shared_;
  ThreadStarter start_thread_;
};

}  // namespace drv
