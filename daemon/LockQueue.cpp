// The lock queue of one open port and exclusive access among its holders.
//
// The queue lists member connections in request order; a null entry in front
// marks the port as held from outside the daemon (another host). A key-less
// connection holds the port alone; connections with different lock keys
// share it, one per key.
#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "PHCodes.h"
#include "PHConnection.h"
#include "PHDevice.h"

uint32_t CPHDevice::NotifyLockState(CPHConnection* connection)
{
    const uint32_t request = connection->GetLockKey().empty() ? PH_CONNECTION_LOCK : PH_CONNECTION_LOCK_SHARED;
    const uint32_t result = StackIoctl(PH_CONNECTION_CONTROL, Word(request), nullptr);
    if (result == PHR_SUCCESS) {
        connection->SetHoldsLock(true);
        CGatewayShared shared(m_gateway);
        const CData owned = Word(PH_LOCK_STATE_OWNED);
        const CData taken = Word(PH_LOCK_STATE_TAKEN);
        for (CPHConnection* member : m_members)
            member->Event(PHE_CONNECTION_CONTROL, member == connection ? owned : taken);
    }
    return result;
}

uint32_t CPHDevice::Lock(CPHConnection* connection)
{
    CLockGuard<CLock> queue(m_queueLock);
    // A connection asks once: a repeated request neither queues it twice nor
    // changes its place.
    if (std::find(m_queue.begin(), m_queue.end(), connection) != m_queue.end())
        return connection->HoldsLock() ? PHR_SUCCESS : PHR_LOCK_PENDING;

    bool marker = !m_queue.empty() && m_queue.front() == nullptr;
    if (marker)
        m_queue.pop_front();

    uint32_t result;
    if (m_queue.empty()) {
        result = NotifyLockState(connection);
        if (result == PHR_SUCCESS) {
            m_queue.push_back(connection);
        } else if (PHIsPortFacilityFailure(result)) {
            // Held elsewhere: queued behind the outside holder.
            connection->SetHoldsLock(true);
            m_queue.push_back(connection);
            marker = true;
        }
    } else if (!connection->GetLockKey().empty()) {
        m_queue.push_back(connection);
        const std::string& key = connection->GetLockKey();
        auto first = std::find_if(m_queue.begin(), m_queue.end(), [&key](CPHConnection* entry) {
            return entry->GetLockKey().empty() || entry->GetLockKey() == key;
        });
        if (*first == connection) {
            connection->SetHoldsLock(true);
            if (!marker) {
                Event(PHE_CONNECTION_CONTROL, Word(PH_LOCK_STATE_OWNED), connection, 1);
                result = PHR_SUCCESS;
            } else {
                result = PHR_LOCK_PENDING;
            }
        } else {
            result = PHR_LOCK_PENDING;
        }
    } else {
        m_queue.push_back(connection);
        result = PHR_LOCK_PENDING;
    }

    if (marker && !m_queue.empty())
        m_queue.push_front(nullptr);
    return result;
}

uint32_t CPHDevice::Unlock(CPHConnection* connection)
{
    CLockGuard<CLock> queue(m_queueLock);
    if (m_exclusive == connection)
        HandleExclusive(connection, Word(0));

    const bool marker = !m_queue.empty() && m_queue.front() == nullptr;
    if (marker)
        m_queue.pop_front();
    if (m_queue.empty())
        return PHR_SUCCESS;

    const size_t before = m_queue.size();
    m_queue.remove(connection);
    const bool wasQueued = m_queue.size() != before;
    bool markerDue = marker;
    if (wasQueued && connection->HoldsLock()) {
        connection->SetHoldsLock(false);
        if (m_queue.empty()) {
            StackIoctl(PH_CONNECTION_CONTROL, Word(PH_CONNECTION_UNLOCK), nullptr);
            Event(PHE_CONNECTION_CONTROL, Word(PH_LOCK_STATE_FREE), connection, 0);
        } else {
            GrantAfterRelease(!connection->GetLockKey().empty(), markerDue);
        }
    } else if (wasQueued) {
        connection->SetHoldsLock(false);
    }

    if (markerDue && !m_queue.empty())
        m_queue.push_front(nullptr);
    return PHR_SUCCESS;
}

// Hands the port to the front of the queue after a holder left. markerDue
// holds, on entry, whether the port is held outside, and on return whether
// it is (still or now) held outside.
void CPHDevice::GrantAfterRelease(bool releaserHadKey, bool& markerDue)
{
    const bool heldOutside = markerDue;
    CPHConnection* front = m_queue.front();

    if (front->GetLockKey().empty()) {
        if (front->HoldsLock())
            return;
        front->SetHoldsLock(true);
        if (heldOutside)
            return;
        const uint32_t result = NotifyLockState(front);
        if (result == PHR_SUCCESS)
            return;
        if (PHIsPortFacilityFailure(result)) {
            // Held elsewhere: it waits for the device to report itself free.
            markerDue = true;
            return;
        }
        // The stack refused outright: the connection is not left believing
        // it holds the port; the next one in line gets its turn.
        m_queue.remove(front);
        front->SetHoldsLock(false);
        Event(PHE_CONNECTION_CONTROL, Word(PH_LOCK_STATE_FREE), front, 1);
        if (!m_queue.empty())
            GrantAfterRelease(false, markerDue);
        return;
    }

    // Keyed entries up to the first key-less one: the first of each key that
    // does not hold yet is granted. When the port passes from a key-less
    // holder to the keyed group, the stack is asked once.
    std::set<std::string> keys;
    std::vector<CPHConnection*> failed;
    bool acquired = false;
    for (CPHConnection* entry : std::vector<CPHConnection*>(m_queue.begin(), m_queue.end())) {
        const std::string& key = entry->GetLockKey();
        if (key.empty())
            break;
        if (!keys.insert(key).second || entry->HoldsLock())
            continue;
        entry->SetHoldsLock(true);
        if (!releaserHadKey && !heldOutside && !acquired) {
            if (NotifyLockState(entry) == PHR_SUCCESS) {
                acquired = true;
                // Entries whose request failed earlier in this walk share the
                // lock the stack has now granted.
                for (CPHConnection* waiting : failed)
                    Event(PHE_CONNECTION_CONTROL, Word(PH_LOCK_STATE_OWNED), waiting, 1);
                failed.clear();
            } else {
                failed.push_back(entry);
            }
        } else if (!heldOutside) {
            Event(PHE_CONNECTION_CONTROL, Word(PH_LOCK_STATE_OWNED), entry, 1);
        }
    }
    if (!failed.empty())
        markerDue = true;
}

uint32_t CPHDevice::ConfigLock(CPHConnection* connection)
{
    CGatewayShared shared(m_gateway);
    CLockGuard<CLock> queue(m_queueLock);
    if (!m_queue.empty() && m_queue.front() == nullptr && m_queue.size() == 1)
        m_queue.clear();
    if (!m_queue.empty())
        return PHR_PERMISSION_ERROR;
    const uint32_t result = StackIoctl(PH_CONNECTION_CONFIG_LOCK, CData(), nullptr);
    if (result != PHR_SUCCESS && result != PHR_NOT_SUPPORTED)
        return result;
    connection->SetHoldsLock(true);
    m_queue.push_back(connection);
    return PHR_SUCCESS;
}

void CPHDevice::DeviceReport()
{
    CGatewayShared shared(m_gateway);
    CLockGuard<CLock> queue(m_queueLock);
    const bool marker = !m_queue.empty() && m_queue.front() == nullptr;
    if (marker)
        m_queue.pop_front();
    if (m_queue.empty())
        return;

    CData answer;
    const uint32_t result = StackIoctl(PH_PORT_CONNECT_STATE, CData(), &answer);
    if (result != PHR_SUCCESS || answer.GetLength() < 4) {
        // Nothing learnt: the port stays as it was.
        if (marker)
            m_queue.push_front(nullptr);
        return;
    }
    uint32_t state;
    std::memcpy(&state, answer.GetBuffer(), 4);
    if (state == PH_LOCK_STATE_TAKEN) {
        m_queue.push_front(nullptr);
    } else if (state == PH_LOCK_STATE_FREE) {
        if (StackIoctl(PH_CONNECTION_CONTROL, Word(PH_CONNECTION_LOCK), nullptr) != PHR_SUCCESS) {
            m_queue.push_front(nullptr);
            return;
        }
        const CData owned = Word(PH_LOCK_STATE_OWNED);
        const CData taken = Word(PH_LOCK_STATE_TAKEN);
        for (CPHConnection* entry : m_queue)
            Event(PHE_CONNECTION_CONTROL, entry->HoldsLock() ? owned : taken, entry, 1);
    }
}

uint32_t CPHDevice::HandleExclusive(CPHConnection* connection, CData flag)
{
    CLockGuard<CLock> queue(m_queueLock);
    if (!connection->HoldsLock())
        return PHR_LOCK_REQUIRED;
    uint32_t value = 0;
    if (flag.GetLength() >= 4)
        std::memcpy(&value, flag.GetBuffer(), 4);

    if (m_exclusive == connection) {
        if (value != 0)
            return PHR_SUCCESS;
        StackIoctl(PH_CONNECTION_EXCLUSIVE, flag, nullptr);
        m_exclusive = nullptr;
        Event(PHE_CONNECTION_EXCLUSIVE, flag, connection, 0);
        return PHR_SUCCESS;
    }
    if (m_exclusive != nullptr)
        return PHR_PERMISSION_ERROR;
    if (value == 0)
        return PHR_SUCCESS;
    const uint32_t result = StackIoctl(PH_CONNECTION_EXCLUSIVE, flag, nullptr);
    if (result != PHR_SUCCESS && result != PHR_NOT_SUPPORTED)
        return result;
    m_exclusive = connection;
    Event(PHE_CONNECTION_EXCLUSIVE, flag, connection, 0);
    return PHR_SUCCESS;
}

uint32_t CPHDevice::CheckAccess(CPHConnection* connection)
{
    CLockGuard<CLock> queue(m_queueLock);
    if (!connection->HoldsLock())
        return PHR_LOCK_REQUIRED;
    if (!connection->GetLockKey().empty() && m_exclusive != nullptr && m_exclusive != connection)
        return PHR_PERMISSION_ERROR;
    return PHR_SUCCESS;
}
