#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "integration/pty_pair.h"

namespace drv::test {

// The receiver's USB adapter as the driver meets it: a pty reached through a link named in
// [ComMap], as /dev/serial/by-id/... leads to /dev/ttyUSB0. Plugging it in makes a new pty and
// points the link at it; pulling it hangs the line up (what the driver sees of a pulled
// adapter) and removes the link, as udev does.
//
// The test keeps the pty's own end open too (never reading it), to see how much the line
// still holds that the driver has not taken.
class PtyReceiver {
 public:
  explicit PtyReceiver(std::string link) : link_(std::move(link)) {}
  ~PtyReceiver() { Pull(); }
  PtyReceiver(const PtyReceiver&) = delete;
  PtyReceiver& operator=(const PtyReceiver&) = delete;

  // `by_rename`: the link is made under a temporary name and renamed into place, as udev
  // lays its links; otherwise it is created in place.
  bool Plug(bool by_rename = false) {
    Pull();
    pty_ = std::make_unique<PtyPair>();
    if (!pty_->ok()) return false;
    held_ = ::open(pty_->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (held_ < 0) return false;
    // A raw line from the start, as a UART's: no echo, no CR to LF, no line editing.
    termios options{};
    if (::tcgetattr(held_, &options) != 0) return false;
    ::cfmakeraw(&options);
    if (::tcsetattr(held_, TCSANOW, &options) != 0) return false;
    return PointLinkAt(pty_->slave_path(), by_rename);
  }

  // Points the link at another device while this one stays (a re-pointed link).
  bool PointLinkAt(const std::string& target, bool by_rename) {
    std::error_code error;
    if (!by_rename) {
      std::filesystem::remove(link_, error);
      std::filesystem::create_symlink(target, link_, error);
      return !error;
    }
    const std::string temporary = link_ + ".tmp-udev";
    std::filesystem::remove(temporary, error);
    std::filesystem::create_symlink(target, temporary, error);
    if (error) return false;
    std::filesystem::rename(temporary, link_, error);
    return !error;
  }

  // Hangs the line up and removes the link.
  void Pull() {
    std::error_code error;
    std::filesystem::remove(link_, error);
    if (pty_) pty_->CloseMaster();
    if (held_ >= 0) ::close(held_);
    held_ = -1;
    pty_.reset();
  }

  bool plugged() const { return pty_ != nullptr; }
  const std::string& device_path() const { return pty_->slave_path(); }

  bool Write(const std::string& text) { return pty_ && pty_->Write(std::vector<uint8_t>(text.begin(), text.end())); }

  // Bytes written that nobody has read from the line yet.
  int Unread() const {
    int queued = -1;
    if (held_ < 0 || ::ioctl(held_, FIONREAD, &queued) != 0) return -1;
    return queued;
  }
  // Waits until the driver has taken everything from the line (into its own buffers). The
  // pty passes written bytes on to its reading side a moment later (they are not counted
  // before): that moment is given first.
  bool WaitTaken(int timeout_ms) const {
    ::poll(nullptr, 0, kPassOnMs);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Unread() != 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      ::poll(nullptr, 0, 1);
    }
    return true;
  }

 private:
  static constexpr int kPassOnMs = 60;

  std::string link_;
  std::unique_ptr<PtyPair> pty_;
  int held_ = -1;
};

}  // namespace drv::test
