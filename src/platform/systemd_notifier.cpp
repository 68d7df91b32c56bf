#include "platform/systemd_notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace drv {

SystemdNotifier::SystemdNotifier() {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  active_ = socket_name != nullptr && *socket_name != '\0';
  if (!active_) return;
  uint64_t usec = 0;
  // Also checks WATCHDOG_PID, so a child that inherited the variables does not ping.
  if (sd_watchdog_enabled(0, &usec) > 0) watchdog_usec_ = usec;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(socket_name);
  // A path, or an abstract name written with a leading '@'.
  if (length >= sizeof address.sun_path || (socket_name[0] != '/' && socket_name[0] != '@')) return;
  std::memcpy(address.sun_path, socket_name, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  address_.assign(reinterpret_cast<const char*>(&address), offsetof(sockaddr_un, sun_path) + length);
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

SystemdNotifier::~SystemdNotifier() {
  if (fd_ >= 0) close(fd_);
}

bool SystemdNotifier::Send(const std::string& state) {
  if (!active_ || fd_ < 0 || address_.empty()) return false;
  for (;;) {
    const ssize_t sent = sendto(fd_, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(address_.data()),
                                static_cast<socklen_t>(address_.size()));
    if (sent >= 0) return true;
    if (errno != EINTR) return false;  // EAGAIN: the manager's socket is full
  }
}

}  // namespace drv
