/*
 * Checks WindowsDeviceName, which looks a port name up in a COM map, and a Win32SerialDevice that
 * failed to open. Mapped plain COM names gain the device prefix, while full device paths in the
 * map are used as they stand. Unmapped names pass through unchanged, and lookup ignores case, as
 * com3 shows. A device whose open failed reports NotFound and refuses every operation.
 */
#include "platform/win32_serial_device.h"

#include <gtest/gtest.h>

namespace drv {
namespace {

TEST(WindowsDeviceNameTest, ComNamesAndTheMap) {
  const std::map<std::string, std::string> com_map{
      {"COM3", "COM7"}, {"COM4", "\\\\.\\CNCA0"}, {"COM5", "\\\\?\\usb#vid_0403"}};
  struct Case {
    const char* port_name;
    const char* device;
  };
  for (const Case c : {Case{"\\\\.\\COM1", "\\\\.\\COM1"}, Case{"\\\\.\\COM12", "\\\\.\\COM12"},
                       Case{"\\\\.\\COM3", "\\\\.\\COM7"}, Case{"\\\\.\\com3", "\\\\.\\COM7"},
                       Case{"\\\\.\\COM4", "\\\\.\\CNCA0"}, Case{"\\\\.\\COM5", "\\\\?\\usb#vid_0403"},
                       Case{"\\\\.\\CNCB0", "\\\\.\\CNCB0"}, Case{"COM2", "COM2"}}) {
    EXPECT_EQ(WindowsDeviceName(c.port_name, com_map), c.device) << c.port_name;
  }
}

TEST(Win32SerialDeviceTest, MissingPortDoesNotOpenAndClosedPortDoesNothing) {
  Win32SerialDevice device;
  // COM250 is taken to be absent on the test machine.
  EXPECT_FALSE(device.Open("\\\\.\\COM250"));
  EXPECT_FALSE(device.IsOpen());
  EXPECT_EQ(device.LastOpenFailure().error, SerialOpenError::NotFound);
  EXPECT_FALSE(device.BytesWaiting());
  uint8_t buffer[4];
  EXPECT_FALSE(device.Read(buffer, sizeof buffer));
  EXPECT_FALSE(device.ApplyLineSettings(LineSettings{}));
  EXPECT_FALSE(device.Purge(true, true));
  EXPECT_FALSE(device.SetDTR(true));
  EXPECT_FALSE(device.SetRTS(true));
  device.Close();
}

}  // namespace
}  // namespace drv
