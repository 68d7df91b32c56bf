#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/driver.h"
#include "app/driver_monitor.h"
#include "app/service_notify.h"
#include "base/clock.h"
#include "base/reporting.h"
#include "platform/systemd_notifier.h"

namespace drv {

// The driver as a long-running service: runs the driver's monitor on a timer and notifies
// the service manager (ready, watchdog pings, status, stopping). Its tick runs on the main
// thread, so a main loop that stalls stops the pings.
class ServiceMonitor final : public QObject {
 public:
  // `link_alive`: the link thread still makes progress (unset: alive).
  ServiceMonitor(const Clock& clock, Driver& driver, Reporter& reporter, DriverMonitor::Hooks hooks,
                 std::function<bool()> link_alive);
  ~ServiceMonitor() override;

  // After start-up: READY=1, the first figures, then the tick.
  void Start();
  // At the start of the closing steps: STOPPING=1; the tick ends.
  void Stopping();
  // One round of work; the timer calls it.
  void Tick();

  DriverMonitor& monitor() { return monitor_; }
  // Notifications dropped because the manager's socket was full.
  uint64_t NotificationsDropped() const { return outbox_.dropped(); }

 private:
  // Status and watchdog pings as the plan has them due, after the monitor's round.
  void TellManager();

  Reporter& reporter_;
  const Clock& clock_;
  std::function<bool()> link_alive_;
  DriverMonitor monitor_;
  SystemdNotifier notifier_;
  NotifyOutbox outbox_{[this](const std::string& message) { return notifier_.Send(message); }};
  std::unique_ptr<ServiceNotifyPlan> plan_;
  QTimer timer_;
  bool stall_reported_ = false;
  bool stopping_ = false;
};

}  // namespace drv
