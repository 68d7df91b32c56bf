/*
 * Keeps a mutex-guarded map from condition key to its last printed text and a count of unprinted
 * repeats. Raise adds or updates an entry, Clear removes one, and both call the sink only after
 * the lock is released, so a sink that calls back into this object does not block on the same
 * mutex.
 */
#include "base/operator_notice.h"

namespace drv {

bool OperatorNotices::Raise(const std::string& key, const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    auto [it, started] = holding_.try_emplace(key, Condition{text, 0});
    if (!started) {
      if (it->second.text == text) {
        ++it->second.repeats;
        return false;
      }
      // A new reason restarts the count, so repeats of the old reason are left out of the suffix a
      // later Clear prints.
      it->second = Condition{text, 0};
    }
  }
  if (sink_) sink_(text);
  return true;
}

bool OperatorNotices::Clear(const std::string& key, const std::string& text) {
  uint64_t repeats = 0;
  {
    std::lock_guard lock(mutex_);
    const auto it = holding_.find(key);
    if (it == holding_.end()) return false;
    repeats = it->second.repeats;
    holding_.erase(it);
  }
  if (sink_) sink_(repeats == 0 ? text : text + RepeatSuffix(repeats));
  return true;
}

bool OperatorNotices::Holding(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return holding_.count(key) != 0;
}

uint64_t OperatorNotices::Repeats(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = holding_.find(key);
  return it == holding_.end() ? 0 : it->second.repeats;
}

std::string OperatorNotices::RepeatSuffix(uint64_t repeats) {
  return " (повторялось " + std::to_string(repeats) + " раз)";
}

}  // namespace drv
