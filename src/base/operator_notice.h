#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace drv {

// Tells the operator about a lasting condition without flooding the log: one line when it
// starts (or its reason changes), repeats counted and not printed, one line when it ends.
// Safe from any thread; the sink is called without the lock held.
class OperatorNotices {
 public:
  // Receives one finished text (UTF-8, no date); the host puts date and time in front.
  using Sink = std::function<void(const std::string& text)>;

  explicit OperatorNotices(Sink sink) : sink_(std::move(sink)) {}

  // Condition `key` holds, for the reason `text`. Printed when the condition was not
  // holding or its text differs from the one last printed; otherwise counted. True when
  // printed.
  bool Raise(const std::string& key, const std::string& text);
  // Condition `key` is over: `text` is printed when it was holding, followed by the count
  // of repeats that were not printed, if any. True when printed.
  bool Clear(const std::string& key, const std::string& text);
  bool Holding(const std::string& key) const;
  // Raises of `key` since it last started that were counted instead of printed.
  uint64_t Repeats(const std::string& key) const;

  // The suffix Clear() appends for `repeats` unprinted repeats: " (повторялось N раз)".
  static std::string RepeatSuffix(uint64_t repeats);

 private:
  struct Condition {
    std::string text;
    uint64_t repeats = 0;
  };

  Sink sink_;
  mutable std::mutex mutex_;
  std::map<std::string, Condition> holding_;
};

}  // namespace drv
