#pragma once

#include "base/clock.h"

namespace drv {

// The system's clocks: local wall time, the millisecond tick and a monotonic count (one
// implementation per system: real_clock.cpp for POSIX, win32_clock.cpp for Windows).
class RealClock final : public Clock {
 public:
  DateTime Now() const override;
  uint32_t TickMs() const override;
  uint64_t MonotonicMs() const override;
};

}  // namespace drv
