// Test plug-in A: built from the runtime like every component; waits on
// events it is given.
#include <cstdint>

#include "Event.h"

extern "C" {

void* PluginLockAddressA()
{
    return &CEvent::s_lock;
}

int PluginWaitA(uint32_t ms, CEvent* first, CEvent* second)
{
    return CEvent::Wait(ms, first, second);
}

} // extern "C"
