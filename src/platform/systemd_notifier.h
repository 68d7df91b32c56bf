#pragma once

#include <cstdint>
#include <string>

namespace drv {

// The service manager's notification socket (NOTIFY_SOCKET). Without that variable every
// call does nothing. A send never waits: a manager that does not read its socket (a busy
// PID 1) must not stop the caller, which is the main thread.
class SystemdNotifier {
 public:
  SystemdNotifier();
  ~SystemdNotifier();
  SystemdNotifier(const SystemdNotifier&) = delete;
  SystemdNotifier& operator=(const SystemdNotifier&) = delete;

  bool active() const { return active_; }
  // The watchdog period the manager expects pings within, in microseconds; 0 when none.
  uint64_t WatchdogUsec() const { return watchdog_usec_; }
  // One notification ("READY=1", "STATUS=...", ...). False when it could not be sent now,
  // a full socket included.
  bool Send(const std::string& state);

 private:
  bool active_ = false;
  uint64_t watchdog_usec_ = 0;
  int fd_ = -1;
  std::string address_;  // the sockaddr_un bytes of NOTIFY_SOCKET
};

}  // namespace drv
