#include <windows.h>

#include "base/date_time.h"
#include "platform/real_clock.h"

namespace drv {

DateTime RealClock::Now() const {
  SYSTEMTIME local{};
  GetLocalTime(&local);
  CivilTime t;
  t.year = local.wYear;
  t.month = local.wMonth;
  t.day = local.wDay;
  t.hour = local.wHour;
  t.minute = local.wMinute;
  t.second = local.wSecond;
  t.millisecond = local.wMilliseconds;
  return MakeDateTime(t);
}

// The same counter the system's own programs take their ticks from.
uint32_t RealClock::TickMs() const { return GetTickCount(); }

uint64_t RealClock::MonotonicMs() const { return GetTickCount64(); }

}  // namespace drv
