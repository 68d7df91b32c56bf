/*
 * Builds the status line for the service manager and decides which STATUS= and WATCHDOG=1 messages
 * each tick owes. NotifyOutbox sends those messages, keeps must-get ones in order for Retry, and
 * counts the others it drops.
 */
#include "app/service_notify.h"

namespace drv {

std::string ServiceStatusText(const LinkStates& links, const std::string& backlog_text) {
  std::string text = "сервер: ";
  // Without a server link, the server part reads as switched off, whatever server_connected says.
  text += !links.has_server_link ? "отключён" : (links.server_connected ? "связь есть" : "нет связи");
  text += ", станция: ";
  text += links.station_link_ok ? "связь есть" : "нет связи";
  text += ", порт: ";
  text += links.port_open ? "открыт" : "закрыт";
  if (!backlog_text.empty()) text += "; " + backlog_text;
  return text;
}

ServiceNotifyPlan::ServiceNotifyPlan(const Clock& clock, uint64_t watchdog_usec, std::function<bool()> link_alive)
    : clock_(clock), ping_interval_ms_(watchdog_usec / 2000), link_alive_(std::move(link_alive)) {
  // The interval is half the watchdog period in milliseconds: 30,000,000 usec gives 15,000 ms.
  // Under 2,000 usec the division gives 0, which would turn pings off, so it is raised to 1 ms.
  if (watchdog_usec > 0 && ping_interval_ms_ == 0) ping_interval_ms_ = 1;
}

std::vector<std::string> ServiceNotifyPlan::Tick(const std::string& status_text) {
  std::vector<std::string> messages;
  if (!status_sent_ || status_text != last_status_) {
    status_sent_ = true;
    last_status_ = status_text;
    messages.push_back("STATUS=" + status_text);
  }
  if (ping_interval_ms_ > 0) {
    const uint64_t now = clock_.MonotonicMs();
    // The first tick pings at once. A withheld ping leaves last_ping_ unchanged, so the very next
    // tick tries again.
    if (!pinged_ || now - last_ping_ >= ping_interval_ms_) {
      if (!link_alive_ || link_alive_()) {
        pinged_ = true;
        last_ping_ = now;
        link_stalled_ = false;
        messages.emplace_back("WATCHDOG=1");
      } else {
        link_stalled_ = true;
      }
    }
  }
  return messages;
}

void NotifyOutbox::SendMust(const std::string& message) {
  must_.push_back(message);
  Retry();
}

void NotifyOutbox::SendOrDrop(const std::string& message) {
  // Behind a kept message nothing may overtake it: READY=1 goes before any status.
  if (!must_.empty() || !send_(message)) ++dropped_;
}

void NotifyOutbox::Retry() {
  while (!must_.empty()) {
    if (!send_(must_.front())) {
      ++retried_;
      return;
    }
    must_.erase(must_.begin());
  }
}

}  // namespace drv
