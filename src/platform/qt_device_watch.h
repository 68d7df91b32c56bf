#pragma once

#include <QFileSystemWatcher>
#include <functional>
#include <string>

#include "receiver/device_watch.h"

namespace drv {

// Watches the folders on the way to a port's device: the folder of the path the port name
// resolves to and, for a symbolic link (as /dev/serial/by-id/...), the folder of every link
// on the way to the device node. A folder that does not exist (yet) is stood in for by its
// nearest existing parent. Any change in them (a node created, removed, renamed, a link
// re-pointed) calls `changed` from the event loop, after the watch has been laid anew along
// the path as it now is.
class QtDeviceWatch final : public DeviceWatch {
 public:
  using Resolver = std::function<std::string(const std::string& port_name)>;

  QtDeviceWatch(Resolver resolver, std::function<void()> changed);
  void Watch(const std::string& port_name) override;
  void Unwatch() override;

  // The folders being watched now (for tests).
  QStringList Folders() const { return watcher_.directories(); }

 private:
  void Lay();

  Resolver resolver_;
  std::function<void()> changed_;
  QFileSystemWatcher watcher_;
  std::string port_name_;
};

}  // namespace drv
