// The real libusb on a machine without any USB bus: the transport still
// initialises, finds nothing and reports an absent device.
#include <gtest/gtest.h>

#include <map>

#include "LogSink.h"
#include "PHCodes.h"
#include "USBDevice.h"

using namespace KZUSB;

TEST(UsbNoBus, InitialisesAndFindsNothing)
{
    CLogSink sink;
    ASSERT_TRUE(CUSBDevice::nvh_usb_lib_init());
    std::map<std::string, int> devices;
    CUSBDevice::nvh_usb_enum(devices);
    EXPECT_TRUE(devices.empty());
    _USBKZ record;
    EXPECT_EQ(CUSBDevice::nvh_usb_open("USB#VID_0X5E1D##PID_0X202AB12", &record), PHR_PORT_POWER_OFF);
    EXPECT_EQ(record.handle, nullptr);
    CUSBDevice device("USB#VID_0X5E1D##PID_0X202AB12", USB_TYPE_KZ);
    EXPECT_EQ(device.Open(), PHR_INVALID_HANDLE);
    EXPECT_EQ(device.GetStatus(), USB_STATUS_NO_ANSWER);
    CUSBDevice::nvh_usb_lib_exit();
}
