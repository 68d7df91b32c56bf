/*
 * Opens and drives a serial port through the Windows communications API. Open passes the port name
 * through the optional resolver, opens an exclusive handle and sets short time-outs. Every other
 * method works only while that handle is open and otherwise answers false or nullopt without a
 * system call. A failing system call goes through Fail, which keeps GetLastError in last_error_. A
 * failed open also fills open_failure_, which LastOpenFailure returns.
 */
#include "platform/win32_serial_device.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "platform/win32_files.h"

namespace drv {
namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";

// The cast to unsigned char keeps bytes above 127 from reaching std::toupper as negative values,
// which would be undefined.
std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// Sorts the open error into the categories the operator is told about. Because the handle is
// opened unshared, a sharing violation lands in TakenByOther. Any code not listed here becomes
// Unknown.
SerialOpenError OpenErrorFrom(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
      return SerialOpenError::NotFound;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return SerialOpenError::NoSuchPort;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return SerialOpenError::TakenByOther;
    default:
      return SerialOpenError::Unknown;
  }
}

}  // namespace

// Only prefixed names are looked up, and in upper case. With a table mapping "COM3" to "COM7",
// "\\.\com3" opens "\\.\COM7". "COM3" without the prefix, a missing entry, or an empty value
// leaves the name as given.
std::string WindowsDeviceName(const std::string& port_name, const std::map<std::string, std::string>& com_map) {
  std::string_view name = port_name;
  if (!name.starts_with(kDevicePrefix)) return port_name;
  name.remove_prefix(kDevicePrefix.size());
  const auto it = com_map.find(Upper(name));
  if (it == com_map.end() || it->second.empty()) return port_name;
  if (it->second.starts_with("\\\\")) return it->second;
  return std::string(kDevicePrefix) + it->second;
}

Win32SerialDevice::Win32SerialDevice(Resolver resolver)
    : resolver_(std::move(resolver)), handle_(INVALID_HANDLE_VALUE) {}

Win32SerialDevice::~Win32SerialDevice() { Close(); }

// Returns false so that callers can end with `return Fail();`.
bool Win32SerialDevice::Fail() {
  last_error_ = GetLastError();
  return false;
}

bool Win32SerialDevice::Open(const std::string& device_name) {
  // An open port is not reopened, and open_failure_ keeps its earlier value.
  if (IsOpen()) return false;
  const std::string path = resolver_ ? resolver_(device_name) : device_name;
  // The failure is preset, so an empty resolved path reports NoSuchPort. The device field is
  // filled only when the resolver changed the name.
  open_failure_ = SerialOpenFailure{SerialOpenError::NoSuchPort, path == device_name ? std::string() : path, {}};
  if (path.empty()) return false;
  // No sharing: a port held by any other program (or this one) refuses the open.
  const HANDLE handle = CreateFileW(WideFrom1251(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Fail();
    open_failure_.error = OpenErrorFrom(last_error_);
    return false;
  }
  // A successful open resets the failure to its default, so LastOpenFailure never describes an
  // older attempt.
  open_failure_ = SerialOpenFailure{};
  handle_ = handle;
  // Reads return at once with what is queued; the result is not relied on.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = 1;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = 1;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  // A write of any length is bounded to about 10 ms, because the multiplier is zero.
  timeouts.WriteTotalTimeoutConstant = 10;
  SetCommTimeouts(handle, &timeouts);
  return true;
}

void Win32SerialDevice::Close() {
  // Repeated calls do nothing, which lets the destructor call Close unconditionally.
  if (!IsOpen()) return;
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

bool Win32SerialDevice::IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }

std::optional<size_t> Win32SerialDevice::BytesWaiting() {
  if (!IsOpen()) return std::nullopt;
  DWORD errors = 0;
  COMSTAT status{};
  // Line errors (framing, parity, overrun) are cleared here and otherwise ignored.
  if (!ClearCommError(handle_, &errors, &status)) {
    Fail();
    return std::nullopt;
  }
  // The number of bytes in the driver's input queue. Nullopt means closed or failed, which is
  // distinct from an empty queue (0).
  return status.cbInQue;
}

std::optional<size_t> Win32SerialDevice::Read(uint8_t* buffer, size_t max) {
  if (!IsOpen()) return std::nullopt;
  DWORD got = 0;
  // ReadFile takes a DWORD length, so max is clamped first. Without the clamp, 2^32 + 5 would turn
  // into 5.
  const DWORD want = static_cast<DWORD>(std::min<size_t>(max, 0x7FFFFFFF));
  if (!ReadFile(handle_, buffer, want, &got, nullptr)) {
    Fail();
    return std::nullopt;
  }
  // Zero is a success: nothing arrived within the short read time-out.
  return got;
}

bool Win32SerialDevice::ApplyLineSettings(const LineSettings& settings) {
  if (!IsOpen()) return false;
  // The DCB starts from zero rather than from the port's current state, so every field not set
  // below is zero.
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = settings.baud_rate;
  dcb.fBinary = 1;
  dcb.fParity = 0;  // bytes are delivered whatever their parity
  dcb.fOutxCtsFlow = settings.cts_flow ? 1 : 0;
  dcb.fOutxDsrFlow = 0;
  dcb.fDtrControl = settings.dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  dcb.fDsrSensitivity = 0;
  dcb.fTXContinueOnXoff = 0;
  dcb.fOutX = settings.xon_xoff ? 1 : 0;
  dcb.fInX = settings.xon_xoff ? 1 : 0;
  dcb.fErrorChar = 0;
  dcb.fNull = 0;
  switch (settings.rts) {
    case RtsControl::Low: dcb.fRtsControl = RTS_CONTROL_DISABLE; break;
    case RtsControl::High: dcb.fRtsControl = RTS_CONTROL_ENABLE; break;
    case RtsControl::Handshake: dcb.fRtsControl = RTS_CONTROL_HANDSHAKE; break;
    case RtsControl::Toggle: dcb.fRtsControl = RTS_CONTROL_TOGGLE; break;
  }
  dcb.fAbortOnError = 0;
  // Both limits are cut to 16 bits.
  dcb.XonLim = static_cast<WORD>(settings.xon_limit);
  dcb.XoffLim = static_cast<WORD>(settings.xoff_limit);
  dcb.ByteSize = settings.data_bits;
  dcb.Parity = static_cast<BYTE>(settings.parity);        // NOPARITY .. SPACEPARITY in the same order
  dcb.StopBits = static_cast<BYTE>(settings.stop_bits);   // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS
  dcb.XonChar = static_cast<char>(settings.xon_char);
  dcb.XoffChar = static_cast<char>(settings.xoff_char);
  // The queue sizes are requested only after the line state is accepted. Either failure leaves the
  // port open.
  if (!SetCommState(handle_, &dcb)) return Fail();
  if (!SetupComm(handle_, settings.in_queue_size, settings.out_queue_size)) return Fail();
  return true;
}

bool Win32SerialDevice::Purge(bool input, bool output) {
  if (!IsOpen()) return false;
  DWORD flags = 0;
  // The abort flags also stop reads or writes still in progress, not only the queued bytes.
  if (output) flags |= PURGE_TXABORT | PURGE_TXCLEAR;
  if (input) flags |= PURGE_RXABORT | PURGE_RXCLEAR;
  if (!PurgeComm(handle_, flags)) return Fail();
  return true;
}

bool Win32SerialDevice::SetDTR(bool on) {
  if (!IsOpen()) return false;
  if (!EscapeCommFunction(handle_, on ? SETDTR : CLRDTR)) return Fail();
  return true;
}

bool Win32SerialDevice::SetRTS(bool on) {
  if (!IsOpen()) return false;
  if (!EscapeCommFunction(handle_, on ? SETRTS : CLRRTS)) return Fail();
  return true;
}

}  // namespace drv
