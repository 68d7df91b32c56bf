#pragma once

#include <functional>
#include <map>
#include <string>

#include "receiver/serial_device.h"

namespace drv {

// The device name a port name is opened by on Windows: "\\.\COMn" (any letter case) becomes
// what com_map gives for "COMn" when it has it ("COM7" or "\\.\COM7": a bare name gets the
// "\\.\" prefix), any other name is opened as written.
std::string WindowsDeviceName(const std::string& port_name, const std::map<std::string, std::string>& com_map);

// The serial line over the Windows communications API: an exclusive, synchronous handle
// whose reads return at once with what is queued. Main thread only.
class Win32SerialDevice final : public SerialDevice {
 public:
  using Resolver = std::function<std::string(const std::string& port_name)>;

  explicit Win32SerialDevice(Resolver resolver = {});
  ~Win32SerialDevice() override;
  Win32SerialDevice(const Win32SerialDevice&) = delete;
  Win32SerialDevice& operator=(const Win32SerialDevice&) = delete;

  bool Open(const std::string& device_name) override;
  void Close() override;
  bool IsOpen() const override;
  std::optional<size_t> BytesWaiting() override;
  std::optional<size_t> Read(uint8_t* buffer, size_t max) override;
  bool ApplyLineSettings(const LineSettings& settings) override;
  bool Purge(bool input, bool output) override;
  // Modem lines: a driver that cannot set them (a virtual port) answers false; the port
  // stays open and goes on receiving.
  bool SetDTR(bool on) override;
  bool SetRTS(bool on) override;
  SerialOpenFailure LastOpenFailure() const override { return open_failure_; }

  // The system's error of the last call that failed (GetLastError), for diagnostics.
  unsigned long last_error() const { return last_error_; }

 private:
  bool Fail();

  Resolver resolver_;
  void* handle_;  // INVALID_HANDLE_VALUE while closed
  unsigned long last_error_ = 0;
  SerialOpenFailure open_failure_;
};

}  // namespace drv
