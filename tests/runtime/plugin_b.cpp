// Test plug-in B: built from the runtime like every component; owns events
// that others wait on.
#include "Event.h"

extern "C" {

void* PluginLockAddressB()
{
    return &CEvent::s_lock;
}

CEvent* PluginCreateEventB(int manualReset)
{
    return new CEvent(manualReset != 0, false);
}

void PluginDestroyEventB(CEvent* e)
{
    delete e;
}

} // extern "C"
