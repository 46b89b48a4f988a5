#include "ConfigChange.h"

#include "ComponentHandler.h"
#include "Log.h"
#include "PHCodes.h"
#include "PHConnection.h"

uint32_t ConfigChange::Apply(const std::string& level, const std::function<bool()>& store,
                             const std::function<uint32_t()>& tell)
{
    std::string before;
    bool existed;
    {
        CComponentHandler::ChangeGuard change;
        existed = CComponentHandler::GetDocument(level, &before);
        if (!store())
            return PHR_INVALID_CONFIGURATION;
    }
    // The stack is told without the handler lock: it reads the new settings
    // through the service table.
    const uint32_t result = tell();
    if (result == PHR_SUCCESS || result == PHR_NOT_SUPPORTED)
        return PHR_SUCCESS;
    const bool restored =
        existed ? CComponentHandler::SetDocument(level, before) != 0 : CComponentHandler::Remove(level) != 0;
    LogMsg(0, "-- %s: the stack refused the change <%08x>; the settings %s", level.c_str(), result,
           restored ? "are put back" : "could not be put back");
    return result;
}

uint32_t ConfigChange::ApplyLocked(const std::string& level, const std::function<bool()>& store, const CData& changed)
{
    CPHConnection temporary;
    CData none;
    uint32_t result = temporary.Open(level);
    if (result != PHR_SUCCESS)
        return result;
    result = temporary.Ioctl(PH_CONNECTION_CONFIG_LOCK, CData(), none);
    if (result == PHR_SUCCESS)
        result = Apply(level, store, [&] { return temporary.Ioctl(PH_CONFIG_CHANGED, changed, none); });
    // The close releases the lock, and closes the stack unless a client has
    // the port open.
    temporary.Close();
    return result;
}
