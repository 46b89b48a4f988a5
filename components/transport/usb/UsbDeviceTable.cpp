/*
 * Maps each port handle to a copy of its device under one lock, so that several handles can share
 * one open device by name. OpenDevice works on a caller's copy and leaves the map alone; a caller
 * then stores it with Insert, while Reopen does both steps for an entry that exists. Map changes
 * move or copy the old device into a local declared before the guard, and locals die in reverse
 * order, so the lock is released before that hold is.
 */
#include "UsbDeviceTable.h"

#include <utility>

#include "PHCodes.h"

namespace KZUSB {

CUSBDevice CUsbDeviceTable::Get(void* handle)
{
    CLockGuard<CLock> guard(m_lock);
    auto it = m_table.find(handle);
    return it == m_table.end() ? CUSBDevice() : it->second;
}

const CUSBDevice* CUsbDeviceTable::FindOpen(const std::string& name) const
{
    for (const auto& entry : m_table)
        if (entry.second.IsOpen() && entry.second.GetName() == name)
            return &entry.second;
    return nullptr;
}

uint32_t CUsbDeviceTable::OpenDevice(CUSBDevice& device)
{
    {
        CLockGuard<CLock> guard(m_lock);
        if (const CUSBDevice* open = FindOpen(device.GetName())) {
            device = CUSBDevice(*open, device.GetType());
            return PHR_SUCCESS;
        }
    }
    // Opening takes seconds at worst: not under the lock. Another handle
    // that opened the same device meanwhile is shared afterwards.
    const uint32_t result = device.Open();
    // A failed open may only mean that another handle won the race, so the table is searched a
    // second time; the error is returned only if no entry has the device open by then.
    if (!device.IsOpen()) {
        CLockGuard<CLock> guard(m_lock);
        if (const CUSBDevice* open = FindOpen(device.GetName())) {
            device = CUSBDevice(*open, device.GetType());
            return PHR_SUCCESS;
        }
    }
    return result;
}

bool CUsbDeviceTable::Insert(void* handle, const CUSBDevice& device)
{
    CLockGuard<CLock> guard(m_lock);
    return m_table.emplace(handle, device).second;
}

void CUsbDeviceTable::Erase(void* handle)
{
    CUSBDevice gone;  // released after the lock
    CLockGuard<CLock> guard(m_lock);
    auto it = m_table.find(handle);
    if (it == m_table.end())
        return;
    gone = std::move(it->second);
    m_table.erase(it);
}

void CUsbDeviceTable::ReleaseHold(void* handle)
{
    CUSBDevice held;  // released after the lock
    CLockGuard<CLock> guard(m_lock);
    auto it = m_table.find(handle);
    if (it == m_table.end())
        return;
    held = it->second;
    // The replacement is not open but keeps name and type, which is what Reopen later needs to
    // find or open the device again.
    it->second = CUSBDevice(held.GetName(), held.GetType());
}

uint32_t CUsbDeviceTable::Reopen(void* handle)
{
    CUSBDevice device;
    {
        CLockGuard<CLock> guard(m_lock);
        auto it = m_table.find(handle);
        if (it == m_table.end())
            return PHR_SUCCESS;
        device = it->second;
    }
    const uint32_t result = OpenDevice(device);
    if (result == PHR_SUCCESS) {
        CUSBDevice previous;  // released after the lock
        CLockGuard<CLock> guard(m_lock);
        auto it = m_table.find(handle);
        // The handle is looked up anew because the lock was dropped during the open. If the entry
        // was erased meanwhile, the new hold ends with the local copy.
        if (it != m_table.end()) {
            previous = std::move(it->second);
            it->second = device;
        }
    }
    return result;
}

std::set<std::string> CUsbDeviceTable::OpenNames()
{
    CLockGuard<CLock> guard(m_lock);
    std::set<std::string> names;
    for (const auto& entry : m_table)
        if (entry.second.IsOpen())
            names.insert(entry.second.GetName());
    return names;
}

void CUsbDeviceTable::Clear()
{
    // Declared before the guard, so the swapped-out devices are released after the unlock.
    std::map<void*, CUSBDevice> gone;
    CLockGuard<CLock> guard(m_lock);
    gone.swap(m_table);
}

} // namespace KZUSB
