#include "ConfigChange.h"

#include "ComponentHandler.h"
#include "Log.h"
#include "PHCodes.h"
#include "PHConnection.h"

uint32_t ConfigChange::Apply(const std::string& level, const std::function<bool()>& store,
                             const std::function<uint32_t()>& tell)
{
    (void)level;
    {
        CLockGuard<CStaticLock> handler(CComponentHandler::s_lock);
        if (!store())
            return PHR_INVALID_CONFIGURATION;
    }
    // The stack is told without the handler lock: it reads the new settings
    // through the service table.
    tell();
    return PHR_SUCCESS;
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
