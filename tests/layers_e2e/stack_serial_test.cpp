// The cases of the whole printer stack (printer_stack_test.cpp) over a
// serial line on a pty.
#include "LayerSerialTest.h"

namespace layere2e {

INSTANTIATE_TEST_SUITE_P(Serial, PrinterStackCases,
                         ::testing::Values(CaseOf<SerialTransport>("Serial")), TransportName);

} // namespace layere2e
