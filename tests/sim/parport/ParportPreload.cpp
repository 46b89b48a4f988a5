// Preloaded into a daemon (LD_PRELOAD): maps the state file VELTRA_PARPORT_SIM
// names and puts the simulated ports and program runner in place before the
// daemon starts, so its parallel transport, unchanged, reaches them. The
// seam functions are the daemon's own runtime, which it exports.
#include <cstdlib>

#include "ParportSim.h"

namespace {

__attribute__((constructor)) void PutSimulationInPlace()
{
    const char* file = std::getenv(ParportSim::kStateVariable);
    if (file != nullptr && ParportSim::Attach(file))
        ParportSim::Install();
}

} // namespace
