#pragma once

#include <QSerialPort>
#include <functional>
#include <string>

#include "receiver/serial_device.h"

namespace drv {

// The serial line over QSerialPort. Port names are Windows-style ("\\.\COM3"); the resolver
// turns them into device paths (the host passes ResolveDevicePath over the ComMap).
// The device is held exclusively by the device, not by its name: QSerialPort's lock file is
// named after the path and TIOCEXCL does not bind root, so an open file of the device of our
// own carries an exclusive flock() as long as the port is open.
// Lives on the main thread with the port component.
class QtSerialDevice final : public SerialDevice {
 public:
  using Resolver = std::function<std::string(const std::string& port_name)>;

  explicit QtSerialDevice(Resolver resolver);
  ~QtSerialDevice() override;

  bool Open(const std::string& device_name) override;
  void Close() override;
  bool IsOpen() const override;
  std::optional<size_t> BytesWaiting() override;
  std::optional<size_t> Read(uint8_t* buffer, size_t max) override;
  bool ApplyLineSettings(const LineSettings& settings) override;
  bool Purge(bool input, bool output) override;
  bool SetDTR(bool on) override;
  bool SetRTS(bool on) override;
  SerialOpenFailure LastOpenFailure() const override { return failure_; }
  bool NameLeadsElsewhere() const override;

  // Received bytes have reached the port (from the event loop, or from within BytesWaiting):
  // a hint that a poll would find something.
  std::function<void()> OnDataArrived;
  // The device went away while open (an adapter pulled, a pty's other end closed). The port
  // stays open; its status then reads as unknown.
  std::function<void()> OnDeviceLost;
  std::function<void()> OnReadError;

 private:
  bool SetRawLineOptions(const LineSettings& settings);
  // The device hung up or broke: gone, not merely empty.
  bool DeviceHungUp() const;
  // Holds the device for this program by the device itself; false with failure_ set.
  bool LockDevice(const std::string& path);
  void ReleaseDevice();

  Resolver resolver_;
  QSerialPort port_;
  bool lost_ = false;
  bool setting_modem_line_ = false;  // a failed modem-line ioctl is no lost device
  SerialOpenFailure failure_;
  // An open file of the device of our own, exclusively flock()ed while the port is open.
  int lock_fd_ = -1;
  std::string opened_name_;
  // What the device is, whatever name leads to it: its device number (or file identity).
  uint64_t opened_device_ = 0;
  uint64_t opened_inode_ = 0;
};

}  // namespace drv
