#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/operator_notice.h"
#include "base/reporting.h"
#include "receiver/device_watch.h"
#include "receiver/serial_port_driver.h"

namespace drv {

// Keeps the serial port reading whenever its device is there. Once the owner means the port
// to run (it opened it, or tried to), a port that could not be opened or whose device went
// away is closed, so that PortOpen tells the truth, and opened again: at once when the
// device watch says the device may be back, and every kRetryIntervalMs in any case. A name
// re-pointed to another device is followed. The operator hears why in one line per change.
// The host's periodic tick drives the timed retries; nothing here waits. Main thread only.
class PortRecovery {
 public:
  static constexpr uint64_t kRetryIntervalMs = 5000;
  // A device node may appear a moment before it can be opened: after a notice, a failed open
  // is tried again at every tick for this long.
  static constexpr uint64_t kEagerRetryMs = 1000;
  // Opens on notices are at least this far apart; the tick picks up what falls between.
  static constexpr uint64_t kNoticeSpacingMs = 100;
  // The key of the port's condition among the operator notices.
  static constexpr const char kNoticeKey[] = "port";

  // What the owner does to the modem lines after an open; repeated after every reopen, so
  // that the receiver sees the same line as after the open it replaces.
  using OpenSteps = std::function<void(TSerialPortDriver& port)>;

  PortRecovery(TSerialPortDriver& port, const Clock& clock, Reporter& reporter, DeviceWatch* watch = nullptr);

  // The owner has opened the port by its current name and run `steps`: keep it open.
  void Opened(OpenSteps steps);
  // The owner's open of the current name failed: say why and retry it. False, and nothing
  // happens, when the name is no port at all (empty, the no-port marker COM255, or a name
  // the device knows no port by).
  bool OpenFailed(OpenSteps steps);
  // The device has gone: close the port and start retrying. Ignored while the port is closed
  // (nothing to lose) or already being recovered.
  void DeviceLost();
  // The device watch's hint: a port being retried is tried now; an open port whose name now
  // leads to another device is moved there, its pending bytes taken first.
  void DeviceMayHaveChanged();
  // Retries the open when one is due. Cheap when nothing is being recovered.
  void Tick();
  // The operator stopped the port or chose another one: no more retries or watching.
  void Cancel();

  bool Recovering() const { return recovering_; }
  // The port being brought back ("\\.\COM1"); empty when none is.
  const std::string& LostPortName() const { return recovering_ ? port_name_ : kNone; }

  // Called whenever the recovery itself opens or closes the port.
  std::function<void()> OnOpenStateChanged;

  // "COM1" for "\\.\COM1": the name the operator knows the port by.
  static std::string DisplayName(const std::string& port_name);
  static std::string LostText(const std::string& port_name);
  static std::string ReopenedText(const std::string& port_name);
  static std::string OpenedText(const std::string& port_name);
  static std::string OpenFailedText(const std::string& port_name, const SerialOpenFailure& failure);
  static std::string FollowedText(const std::string& port_name);
  static std::string CancelledText(const std::string& port_name);
  // "устройство /dev/ttyUSB0 не найдено" and the like.
  static std::string FailureReason(const SerialOpenFailure& failure);

 private:
  static inline const std::string kNone;

  bool Retryable(const std::string& port_name) const;
  void Watch();
  void StartRetrying(uint64_t first_try_ms);
  void Attempt();
  void FollowNewTarget();
  void OpenStateChanged();

  TSerialPortDriver& port_;
  const Clock& clock_;
  Reporter& reporter_;
  DeviceWatch* watch_;
  OperatorNotices notices_;
  // The port the owner means to run; empty while it means none.
  std::string port_name_;
  OpenSteps steps_;
  bool recovering_ = false;
  bool was_open_ = false;  // the port was open since the owner asked for it
  uint64_t next_try_ms_ = 0;
  uint64_t eager_until_ms_ = 0;
  std::optional<uint64_t> last_try_ms_;
};

}  // namespace drv
