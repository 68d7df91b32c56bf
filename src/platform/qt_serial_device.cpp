#include "platform/qt_serial_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

namespace drv {

namespace {

QSerialPort::Parity ToQt(LineParity parity) {
  switch (parity) {
    case LineParity::Odd: return QSerialPort::OddParity;
    case LineParity::Even: return QSerialPort::EvenParity;
    case LineParity::Mark: return QSerialPort::MarkParity;
    case LineParity::Space: return QSerialPort::SpaceParity;
    case LineParity::None: break;
  }
  return QSerialPort::NoParity;
}

SerialOpenError FromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
    case ELOOP:
    case EIO:  // a pseudo-terminal whose other end is not (or no longer) there
      return SerialOpenError::NotFound;
    case EBUSY: return SerialOpenError::Busy;
    case EACCES:
    case EPERM:
    case EROFS: return SerialOpenError::NoPermission;
    default: return SerialOpenError::Unknown;
  }
}

// The process holding a flock() on the file open as `fd`, from the kernel's lock table.
std::optional<int64_t> FlockHolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"; waiters carry "->" and are skipped.
    std::istringstream fields(line);
    std::string id, kind, mode, access, pid, where;
    if (!(fields >> id >> kind >> mode >> access >> pid >> where) || kind != "FLOCK") continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) continue;
    if (major_number == major(st.st_dev) && minor_number == minor(st.st_dev) && inode == st.st_ino) {
      return std::stoll(pid);
    }
  }
  return std::nullopt;
}

}  // namespace

QtSerialDevice::QtSerialDevice(Resolver resolver) : resolver_(std::move(resolver)) {
  QObject::connect(&port_, &QSerialPort::readyRead, &port_, [this] {
    if (OnDataArrived) OnDataArrived();
  });
  QObject::connect(&port_, &QSerialPort::errorOccurred, &port_, [this](QSerialPort::SerialPortError error) {
    // A failing read leaves the device's own notifier firing; whoever polls must look now.
    if (error == QSerialPort::ReadError && port_.isOpen() && OnReadError) OnReadError();
    if (error != QSerialPort::ResourceError || !port_.isOpen() || lost_ || setting_modem_line_) return;
    if (!DeviceHungUp()) {
      // The port's read notifier may fire for bytes a poll has already taken with its own
      // read; that read then finds nothing (EAGAIN), which the port calls a resource error
      // and answers by switching its notifier off. The device is still there: the notifier is
      // switched on again, and whoever polls is told to look now.
      port_.clearError();
      port_.setReadBufferSize(0);  // also switches the read notifier back on
      if (OnReadError) OnReadError();
      return;
    }
    lost_ = true;
    if (OnDeviceLost) OnDeviceLost();
  });
}

bool QtSerialDevice::DeviceHungUp() const {
  pollfd p{static_cast<int>(port_.handle()), POLLIN, 0};
  if (::poll(&p, 1, 0) < 0) return errno != EINTR;
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

QtSerialDevice::~QtSerialDevice() {
  QObject::disconnect(&port_, nullptr, nullptr, nullptr);
  port_.close();
  ReleaseDevice();
}

bool QtSerialDevice::Open(const std::string& device_name) {
  failure_ = {};
  if (port_.isOpen()) {
    failure_.error = SerialOpenError::Busy;
    return false;
  }
  const std::string path = resolver_ ? resolver_(device_name) : device_name;
  if (path.empty()) {
    failure_.error = SerialOpenError::NoSuchPort;
    return false;
  }
  if (!LockDevice(path)) return false;
  port_.setPortName(QString::fromStdString(path));
  lost_ = false;
  // QSerialPort takes its own lock file (named after the path) and sets TIOCEXCL.
  if (!port_.open(QIODevice::ReadWrite)) {
    switch (port_.error()) {
      case QSerialPort::DeviceNotFoundError: failure_.error = SerialOpenError::NotFound; break;
      // The device itself was free: what stands in the way is a lock file under its name.
      case QSerialPort::PermissionError: failure_.error = SerialOpenError::TakenByOther; break;
      case QSerialPort::OpenError: failure_.error = SerialOpenError::Busy; break;
      default: failure_.error = SerialOpenError::Unknown; break;
    }
    failure_.device = path;
    port_.clearError();
    ReleaseDevice();
    return false;
  }
  opened_name_ = device_name;
  // The whole received stream is kept in QSerialPort's buffer; a bounded buffer would leave the
  // rest in the kernel, where BytesWaiting could not count it.
  port_.setReadBufferSize(0);
  return true;
}

bool QtSerialDevice::LockDevice(const std::string& path) {
  failure_.device = path;
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    failure_.error = FromErrno(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    failure_.error = errno == EWOULDBLOCK ? SerialOpenError::TakenByOther : FromErrno(errno);
    if (failure_.error == SerialOpenError::TakenByOther) failure_.holder_pid = FlockHolder(fd);
    ::close(fd);
    return false;
  }
  struct stat st {};
  ::fstat(fd, &st);
  opened_device_ = S_ISCHR(st.st_mode) ? static_cast<uint64_t>(st.st_rdev) : static_cast<uint64_t>(st.st_dev);
  opened_inode_ = S_ISCHR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_ino);
  lock_fd_ = fd;
  return true;
}

void QtSerialDevice::ReleaseDevice() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  opened_name_.clear();
}

bool QtSerialDevice::NameLeadsElsewhere() const {
  if (!port_.isOpen() || opened_name_.empty()) return false;
  const std::string path = resolver_ ? resolver_(opened_name_) : opened_name_;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  if (S_ISCHR(st.st_mode)) return static_cast<uint64_t>(st.st_rdev) != opened_device_ || opened_inode_ != 0;
  return static_cast<uint64_t>(st.st_dev) != opened_device_ || static_cast<uint64_t>(st.st_ino) != opened_inode_;
}

void QtSerialDevice::Close() {
  port_.close();
  port_.clearError();
  ReleaseDevice();
  lost_ = false;
}

bool QtSerialDevice::IsOpen() const { return port_.isOpen(); }

// What waits is QSerialPort's own buffer plus the kernel's tty queue. The event loop moves
// bytes from the kernel into the buffer only when it runs; so that the count is exact with or
// without a running loop, the kernel's queue is first pulled into the buffer here (a zero-wait
// read, done only when FIONREAD says bytes are there, so it never waits and never times out),
// and the buffer alone is then counted. Read takes from that buffer only.
std::optional<size_t> QtSerialDevice::BytesWaiting() {
  if (!port_.isOpen() || lost_) return std::nullopt;
  for (int pass = 0; pass < 4; ++pass) {
    int queued = 0;
    if (::ioctl(port_.handle(), FIONREAD, &queued) == -1) return std::nullopt;
    if (queued <= 0 || !port_.waitForReadyRead(0)) break;
    if (lost_) return std::nullopt;
  }
  const qint64 available = port_.bytesAvailable();
  return available < 0 ? 0 : static_cast<size_t>(available);
}

std::optional<size_t> QtSerialDevice::Read(uint8_t* buffer, size_t max) {
  if (!port_.isOpen()) return std::nullopt;
  // A device that has gone may still have bytes in the port's buffer: those are the receiver's
  // last lines, read before the port is closed.
  if (lost_ && port_.bytesAvailable() <= 0) return std::nullopt;
  const qint64 read = port_.read(reinterpret_cast<char*>(buffer), static_cast<qint64>(max));
  if (read < 0) return std::nullopt;
  return static_cast<size_t>(read);
}

bool QtSerialDevice::ApplyLineSettings(const LineSettings& settings) {
  if (!port_.isOpen()) return false;
  bool ok = port_.setBaudRate(static_cast<qint32>(settings.baud_rate));
  ok = settings.data_bits >= 5 && settings.data_bits <= 8 &&
       port_.setDataBits(static_cast<QSerialPort::DataBits>(settings.data_bits)) && ok;
  ok = port_.setParity(ToQt(settings.parity)) && ok;
  switch (settings.stop_bits) {
    case LineStopBits::One: ok = port_.setStopBits(QSerialPort::OneStop) && ok; break;
    case LineStopBits::Two: ok = port_.setStopBits(QSerialPort::TwoStop) && ok; break;
    case LineStopBits::OneAndHalf:
      // A UART sends one and a half stop bits for 5-bit characters when asked for two; with
      // longer characters the combination does not exist and the line is refused.
      ok = settings.data_bits == 5 && port_.setStopBits(QSerialPort::TwoStop) && ok;
      break;
  }
  const QSerialPort::FlowControl flow = settings.cts_flow   ? QSerialPort::HardwareControl
                                        : settings.xon_xoff ? QSerialPort::SoftwareControl
                                                            : QSerialPort::NoFlowControl;
  ok = port_.setFlowControl(flow) && ok;
  ok = SetRawLineOptions(settings) && ok;
  // The queue sizes are requests the tty layer has no equivalent for: it keeps its own queue,
  // and QSerialPort's buffer is unbounded. The XON/XOFF limits likewise stay the kernel's.
  SetDTR(settings.dtr);
  // Without a per-byte send there is no RTS toggling to do: the line only listens, so a toggle
  // request leaves RTS raised.
  if (settings.rts != RtsControl::Handshake) SetRTS(settings.rts != RtsControl::Low);
  port_.clearError();
  return ok;
}

bool QtSerialDevice::SetRawLineOptions(const LineSettings& settings) {
  termios options{};
  if (::tcgetattr(port_.handle(), &options) == -1) return false;
  // Received bytes are never checked for parity and never marked: they arrive as sent.
  options.c_iflag &= ~static_cast<tcflag_t>(INPCK | PARMRK | IGNPAR);
  if (settings.xon_xoff) options.c_iflag |= IXON | IXOFF;
  options.c_cc[VSTART] = static_cast<cc_t>(settings.xon_char);
  options.c_cc[VSTOP] = static_cast<cc_t>(settings.xoff_char);
  return ::tcsetattr(port_.handle(), TCSANOW, &options) == 0;
}

bool QtSerialDevice::Purge(bool input, bool output) {
  if (!port_.isOpen()) return false;
  if (!input && !output) return true;
  const QSerialPort::Directions directions = input && output ? QSerialPort::AllDirections
                                             : input         ? QSerialPort::Input
                                                             : QSerialPort::Output;
  return port_.clear(directions);
}

// A pseudo-terminal has no modem lines: setting them fails there, which must not fail
// anything else, so the error is cleared at once.
bool QtSerialDevice::SetDTR(bool on) {
  if (!port_.isOpen()) return false;
  setting_modem_line_ = true;
  const bool ok = port_.setDataTerminalReady(on);
  setting_modem_line_ = false;
  if (!ok) port_.clearError();
  return ok;
}

bool QtSerialDevice::SetRTS(bool on) {
  if (!port_.isOpen()) return false;
  setting_modem_line_ = true;
  const bool ok = port_.setRequestToSend(on);
  setting_modem_line_ = false;
  if (!ok) port_.clearError();
  return ok;
}

}  // namespace drv
