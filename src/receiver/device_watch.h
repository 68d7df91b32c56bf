#pragma once

#include <string>

namespace drv {

// Watches where a port name leads, so that a device that comes back (or a name re-pointed
// to another device) is noticed at once rather than at the next timed retry. The host
// delivers each notice on the main thread as "the device may have changed": only a hint,
// whoever hears it looks for itself.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
  // Watches the device behind `port_name` ("\\.\COM3"); replaces any earlier watch.
  virtual void Watch(const std::string& port_name) = 0;
  virtual void Unwatch() = 0;
};

}  // namespace drv
