// The serial-line calls of a test program that drives serial lines in its
// own process: the modem-line layer (ModemLines.h) answers for the lines
// registered with it, and everything else goes to the system.
//
//     Platform::UseSerialLineCalls(&ModemSim::SerialLineCalls());
#pragma once

#include "Platform.h"

namespace ModemSim {

// One for the process, never destroyed: the product's threads may still
// call it while the program ends.
Platform::ISerialLineCalls& SerialLineCalls();

} // namespace ModemSim
