/*
 * Keeps a QFileSystemWatcher on the folders that a port's device path runs through. Watch and
 * Unwatch store or clear the port name and then call Lay. Lay resolves the name, gathers the
 * folders along the link chain and changes the watcher's set to exactly those folders. A directory
 * change runs Lay again before calling the callback.
 */
#include "platform/qt_device_watch.h"

#include <filesystem>
#include <set>
#include <utility>

namespace drv {

namespace {

namespace fs = std::filesystem;

// Links followed at most on the way to the device, as the kernel's own limit.
constexpr int kMaxLinks = 40;

// Climbs to the parent until it reaches a folder that exists. A root is its own parent, so the
// climb ends there even if the root is missing, and an empty path comes back empty.
fs::path NearestExisting(fs::path folder) {
  std::error_code error;
  while (!folder.empty() && !fs::is_directory(folder, error)) {
    if (folder == folder.parent_path()) break;
    folder = folder.parent_path();
  }
  return folder;
}

std::set<QString> FoldersOnTheWay(const std::string& device_path) {
  std::set<QString> folders;
  fs::path path = fs::path(device_path).lexically_normal();
  for (int hop = 0; hop < kMaxLinks && !path.empty(); ++hop) {
    const fs::path folder = NearestExisting(path.parent_path());
    if (!folder.empty()) folders.insert(QString::fromStdString(folder.string()));
    std::error_code error;
    if (!fs::is_symlink(path, error)) break;
    const fs::path target = fs::read_symlink(path, error);
    if (error) break;
    // A relative target is joined to the link's own folder and then normalised. For example,
    // /dev/serial/by-id/x pointing to ../../ttyUSB0 becomes /dev/ttyUSB0.
    path = (target.is_absolute() ? target : path.parent_path() / target).lexically_normal();
  }
  return folders;
}

}  // namespace

QtDeviceWatch::QtDeviceWatch(Resolver resolver, std::function<void()> changed)
    : resolver_(std::move(resolver)), changed_(std::move(changed)) {
  // Lay runs first, so a folder that has just appeared replaces its parent in the watch before the
  // callback runs.
  QObject::connect(&watcher_, &QFileSystemWatcher::directoryChanged, &watcher_, [this](const QString&) {
    Lay();
    if (changed_) changed_();
  });
}

void QtDeviceWatch::Watch(const std::string& port_name) {
  port_name_ = port_name;
  Lay();
}

void QtDeviceWatch::Unwatch() {
  port_name_.clear();
  Lay();
}

void QtDeviceWatch::Lay() {
  std::set<QString> wanted;
  if (!port_name_.empty()) {
    const std::string path = resolver_ ? resolver_(port_name_) : port_name_;
    if (!path.empty()) wanted = FoldersOnTheWay(path);
  }
  QStringList stale;
  for (const QString& folder : watcher_.directories()) {
    if (!wanted.contains(folder)) stale << folder;
  }
  if (!stale.isEmpty()) watcher_.removePaths(stale);
  const QStringList current = watcher_.directories();
  for (const QString& folder : wanted) {
    if (!current.contains(folder)) watcher_.addPath(folder);
  }
}

}  // namespace drv
