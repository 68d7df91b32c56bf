/*
 * Brings a serial port back after it is lost or fails to open. OpenFailed and DeviceLost record
 * the port name, the steps to replay after an open, and whether the port was open before. They
 * then raise the operator notice and start timed retries. Tick (driven from outside) and
 * DeviceMayHaveChanged (a watch hint) lead to Attempt, which reopens through the driver. On
 * success Attempt replays the steps, clears the notice and fires OnOpenStateChanged. Opened tracks
 * a healthy port so that a name later re-pointed is followed. Cancel, or an open made by someone
 * else, stops the tracking and the watch.
 */
#include "receiver/port_recovery.h"

#include <algorithm>

#include "base/settings.h"

namespace drv {

namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";

// Whole seconds by integer division: an interval of 5000 ms reads "5".
std::string RetryNote() {
  return ", повторное открытие каждые " + std::to_string(PortRecovery::kRetryIntervalMs / 1000) + " с.";
}

// "устройство /dev/ttyUSB0" when the device is known by another name than the port.
std::string DeviceWord(const SerialOpenFailure& failure) {
  return failure.device.empty() ? "устройство" : "устройство " + failure.device;
}

}  // namespace

PortRecovery::PortRecovery(TSerialPortDriver& port, const Clock& clock, Reporter& reporter, DeviceWatch* watch)
    : port_(port),
      clock_(clock),
      reporter_(reporter),
      watch_(watch),
      notices_([&reporter](const std::string& text) { reporter.OperatorLog(text); }) {}

// "\\.\COM3" is shown as "COM3"; other names are shown as they are.
std::string PortRecovery::DisplayName(const std::string& port_name) {
  if (port_name.starts_with(kDevicePrefix)) return port_name.substr(kDevicePrefix.size());
  return port_name;
}

std::string PortRecovery::LostText(const std::string& port_name) {
  return "Порт " + DisplayName(port_name) + " потерян" + RetryNote();
}

std::string PortRecovery::ReopenedText(const std::string& port_name) {
  return "Порт " + DisplayName(port_name) + " снова открыт.";
}

std::string PortRecovery::OpenedText(const std::string& port_name) {
  return "Порт " + DisplayName(port_name) + " открыт.";
}

std::string PortRecovery::OpenFailedText(const std::string& port_name, const SerialOpenFailure& failure) {
  return "Порт " + DisplayName(port_name) + " не открывается: " + FailureReason(failure) + RetryNote();
}

std::string PortRecovery::FollowedText(const std::string& port_name) {
  return "Порт " + DisplayName(port_name) + " указывает на другое устройство: порт открыт на нём заново.";
}

std::string PortRecovery::CancelledText(const std::string& port_name) {
  return "Порт " + DisplayName(port_name) + ": повторное открытие прекращено.";
}

// None and Unknown both fall through to the generic text. The holder's process number is added
// only when it is known.
std::string PortRecovery::FailureReason(const SerialOpenFailure& failure) {
  switch (failure.error) {
    case SerialOpenError::NoSuchPort: return "такого порта нет";
    case SerialOpenError::NotFound: return DeviceWord(failure) + " не найдено";
    case SerialOpenError::Busy: return DeviceWord(failure) + " занято";
    case SerialOpenError::TakenByOther:
      return DeviceWord(failure) + " занято другой программой" +
             (failure.holder_pid ? " (процесс " + std::to_string(*failure.holder_pid) + ")" : std::string());
    case SerialOpenError::NoPermission: return "нет прав на " + DeviceWord(failure);
    case SerialOpenError::BadSettings: return DeviceWord(failure) + " не принимает настройки линии";
    case SerialOpenError::None:
    case SerialOpenError::Unknown: break;
  }
  return DeviceWord(failure) + " не открывается по неизвестной причине";
}

// The name is compared after the prefix is stripped, so "\\.\" plus the marker is not retried
// either.
bool PortRecovery::Retryable(const std::string& port_name) const {
  const std::string name = DisplayName(port_name);
  return !name.empty() && name != kNoPortMarker;
}

void PortRecovery::Watch() {
  if (watch_ != nullptr) watch_->Watch(port_name_);
}

void PortRecovery::Opened(OpenSteps steps) {
  recovering_ = false;
  port_name_ = port_.PortName();
  steps_ = std::move(steps);
  was_open_ = true;
  notices_.Clear(kNoticeKey, OpenedText(port_name_));
  Watch();
}

bool PortRecovery::OpenFailed(OpenSteps steps) {
  // Returns false without changing any state, which leaves the failure to the caller. The first
  // retry comes one interval later, not at once.
  if (!Retryable(port_.PortName()) || port_.LastOpenFailure().error == SerialOpenError::NoSuchPort) return false;
  port_name_ = port_.PortName();
  steps_ = std::move(steps);
  was_open_ = false;
  notices_.Raise(kNoticeKey, OpenFailedText(port_name_, port_.LastOpenFailure()));
  StartRetrying(clock_.MonotonicMs() + kRetryIntervalMs);
  Watch();
  return true;
}

void PortRecovery::StartRetrying(uint64_t first_try_ms) {
  recovering_ = true;
  next_try_ms_ = first_try_ms;
  eager_until_ms_ = 0;
}

void PortRecovery::DeviceLost() {
  if (recovering_ || !port_.PortOpen()) return;
  // When this object was not told of the open, the DTR and RTS requests are captured as they
  // stand. Only a line that was actually requested is replayed.
  if (port_name_.empty() || port_name_ != port_.PortName()) {
    // Opened without a word to this object: the line comes back as it stands now.
    port_name_ = port_.PortName();
    steps_ = [dtr = port_.DTRLineRequest(), rts = port_.RTSLineRequest()](TSerialPortDriver& port) {
      if (dtr) port.SetDTRLine(*dtr);
      if (rts) port.SetRTSLine(*rts);
    };
    Watch();
  }
  was_open_ = true;
  // What the gone device still gives is the receiver's last lines.
  port_.FlushPending();
  port_.ClosePort();
  // The first retry is one interval away; DeviceMayHaveChanged can bring it forward.
  StartRetrying(clock_.MonotonicMs() + kRetryIntervalMs);
  notices_.Raise(kNoticeKey, LostText(port_name_));
  OpenStateChanged();
}

void PortRecovery::DeviceMayHaveChanged() {
  if (port_name_.empty()) return;
  if (!recovering_) {
    // When not recovering, a hint acts only if the open port still bears the tracked name and that
    // name now leads to another device.
    if (port_.PortOpen() && port_.PortName() == port_name_ && port_.NameLeadsElsewhere()) FollowNewTarget();
    return;
  }
  const uint64_t now = clock_.MonotonicMs();
  // Until eager_until_ms_, Tick attempts on every call, whatever next_try_ms_ says.
  eager_until_ms_ = now + kEagerRetryMs;
  // A hint soon after an attempt only brings the next try forward. With the last try at 10 000 ms
  // and a 1000 ms spacing, a hint at 10 400 ms sets the next try to 11 000 ms at the latest.
  const uint64_t earliest = last_try_ms_ ? *last_try_ms_ + kNoticeSpacingMs : now;
  if (now >= earliest) {
    Attempt();
  } else {
    next_try_ms_ = std::min(next_try_ms_, earliest);
  }
}

void PortRecovery::Tick() {
  if (!recovering_) return;
  const uint64_t now = clock_.MonotonicMs();
  // Waits only while both the next try is still ahead and the eager window has ended.
  if (now < next_try_ms_ && now >= eager_until_ms_) return;
  // Someone opened the port meanwhile; it is theirs now.
  if (port_.PortOpen()) {
    recovering_ = false;
    port_name_.clear();
    steps_ = {};
    if (watch_ != nullptr) watch_->Unwatch();
    return;
  }
  Attempt();
}

void PortRecovery::Attempt() {
  const uint64_t now = clock_.MonotonicMs();
  // The time is stamped and the next try scheduled before the attempt, so a failure needs no
  // further bookkeeping.
  last_try_ms_ = now;
  next_try_ms_ = now + kRetryIntervalMs;
  // The tracked name is put back, since the driver may hold another name by now.
  port_.SetPortName(port_name_);
  // The same line settings as any open; what the device already holds is kept.
  if (!port_.ReopenPort()) {
    // Recovery goes on, and the notice is refreshed with the latest reason.
    notices_.Raise(kNoticeKey, OpenFailedText(port_name_, port_.LastOpenFailure()));
    return;
  }
  recovering_ = false;
  if (steps_) steps_(port_);
  // was_open_ picks the text: "reopened" after a loss, "opened" after failed first opens.
  notices_.Clear(kNoticeKey, was_open_ ? ReopenedText(port_name_) : OpenedText(port_name_));
  was_open_ = true;
  OpenStateChanged();
}

void PortRecovery::FollowNewTarget() {
  port_.FlushPending();
  port_.ClosePort();
  port_.SetPortName(port_name_);
  const uint64_t now = clock_.MonotonicMs();
  last_try_ms_ = now;
  // On success the port is open as before, so OnOpenStateChanged is not fired; only the operator
  // log notes the change.
  if (port_.ReopenPort()) {
    if (steps_) steps_(port_);
    reporter_.OperatorLog(FollowedText(port_name_));
    return;
  }
  // A failed reopen leaves the port closed, so regular retries start and the listeners are told.
  StartRetrying(now + kRetryIntervalMs);
  notices_.Raise(kNoticeKey, OpenFailedText(port_name_, port_.LastOpenFailure()));
  OpenStateChanged();
}

void PortRecovery::Cancel() {
  // The closing notice is given only while a port is tracked.
  if (!port_name_.empty()) notices_.Clear(kNoticeKey, CancelledText(port_name_));
  recovering_ = false;
  port_name_.clear();
  steps_ = {};
  was_open_ = false;
  if (watch_ != nullptr) watch_->Unwatch();
}

void PortRecovery::OpenStateChanged() {
  if (OnOpenStateChanged) OnOpenStateChanged();
}

}  // namespace drv
