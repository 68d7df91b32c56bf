#pragma once

#include <optional>
#include <string>
#include <vector>

namespace drv {

// Turns the server's host name into addresses the connection can use as they stand.
class Resolver {
 public:
  enum class Outcome { kFound, kNotFound, kFailed };
  struct Answer {
    Outcome outcome = Outcome::kFailed;
    // Numeric addresses, in the order they are to be tried.
    std::vector<std::string> addresses;
  };

  virtual ~Resolver() = default;
  // Without waiting: the address itself when `host` is written as one, nothing otherwise.
  virtual std::optional<std::string> NumericAddress(const std::string& host) const = 0;
  // Looks `host` up; may take as long as the system's name service takes. Called on a
  // thread of its own, never on the link thread.
  virtual Answer Lookup(const std::string& host) = 0;
};

}  // namespace drv
