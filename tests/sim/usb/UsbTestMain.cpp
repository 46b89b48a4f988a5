// The main of a GoogleTest program that drives the USB test bed: the
// program re-executes itself under the umockdev preload first.
#include <gtest/gtest.h>

#include "UsbSim.h"

int main(int argc, char** argv)
{
    sim::usb::EnsurePreload(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
