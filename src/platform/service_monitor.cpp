/*
 * Runs the driver's monitor on a Qt timer and turns each round's figures into service-manager
 * notifications. Start builds the notify plan from the watchdog period, sends READY=1, starts the
 * monitor and then the timer. Each Tick first retries queued must-send messages, then runs a
 * monitor round and hands its status text to the plan. Stopping sends STOPPING=1 and lets the
 * timer run only until the outbox has nothing pending.
 */
#include "platform/service_monitor.h"

#include <unistd.h>

#include <algorithm>

namespace drv {
namespace {

// Falls back to "." when the working folder's path cannot be read or does not fit the buffer.
std::string CurrentFolder() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string(".");
}

}  // namespace

ServiceMonitor::ServiceMonitor(const Clock& clock, Driver& driver, Reporter& reporter, DriverMonitor::Hooks hooks,
                               std::function<bool()> link_alive)
    : reporter_(reporter),
      clock_(clock),
      link_alive_(std::move(link_alive)),
      monitor_(clock, driver, reporter, std::move(hooks), CurrentFolder()) {
  connect(&timer_, &QTimer::timeout, this, &ServiceMonitor::Tick);
}

ServiceMonitor::~ServiceMonitor() = default;

void ServiceMonitor::Start() {
  plan_ = std::make_unique<ServiceNotifyPlan>(clock_, notifier_.WatchdogUsec(), link_alive_);
  outbox_.SendMust("READY=1");
  monitor_.Start();
  TellManager();
  // Several ticks to a ping period, so a late tick still pings in time.
  const uint64_t ping = plan_->PingIntervalMs();
  // A 60 ms ping period gives 15, which is raised to 20 ms; a long period is capped at
  // kTickIntervalMs.
  const int interval = ping > 0 ? static_cast<int>(std::clamp<uint64_t>(ping / 4, 20, DriverMonitor::kTickIntervalMs))
                                : static_cast<int>(DriverMonitor::kTickIntervalMs);
  timer_.start(interval);
}

void ServiceMonitor::Stopping() {
  if (stopping_) return;
  stopping_ = true;
  outbox_.SendMust("STOPPING=1");
  // The tick goes on only to send what the manager must still get.
  if (!outbox_.pending()) timer_.stop();
}

void ServiceMonitor::Tick() {
  outbox_.Retry();
  if (stopping_) {
    if (!outbox_.pending()) timer_.stop();
    return;
  }
  if (!plan_) return;
  monitor_.Tick();
  TellManager();
}

void ServiceMonitor::TellManager() {
  for (const std::string& message :
       plan_->Tick(ServiceStatusText(monitor_.Links(), monitor_.backlog().AnnouncedText()))) {
    outbox_.SendOrDrop(message);
  }
  // A stall is reported once; the flag clears only when the plan sees the link moving again.
  if (plan_->link_stalled() && !stall_reported_) {
    stall_reported_ = true;
    reporter_.ReportException("watchdog", "the server link makes no progress; watchdog pings withheld");
  } else if (!plan_->link_stalled()) {
    stall_reported_ = false;
  }
}

}  // namespace drv
