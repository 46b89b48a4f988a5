// Plug-and-play: every enumerated device goes to the port that names it, to
// a compatible free or orphaned port, into the boot-mode table, or to a new
// port; what cannot be handled yet waits and is retried.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Functions.h"
#include "Log.h"
#include "PHCodes.h"
#include "PropertyCallbacks.h"
#include "PropertyHandler.h"
#include "UpdateUSB.h"
#include "UsbReply.h"

using namespace ComponentFramework;

namespace KZUSB {

namespace {

// Settles where an attached device belongs, answering 1 when it is dealt with and 0 when it is
// not. HandleNewDevice reads the power state and passes a ready or busy device to
// ConfigureNewDevice, which tries UpdatePort, then asks the device for its model, then turns to
// the boot-mode table, FindPortToUpdate and finally a new port. The port table and the count of
// unbound ports are shared under m_portLock, and UpdatePort has to run before FindPortToUpdate
// because it sets that count. Device names are compared in upper case.
const uint8_t kOnlineQuery[11] = {0x10, 0x14, 0x12, 0x00, 0x03, 0x1D, 0x49, 0x43, 0x1D, 0x49, 0x31};
const uint8_t kOfflineQuery[10] = {0x10, 0x14, 0x12, 0x00, 0x03, 0x10, 0x14, 0x12, 0x00, 0x00};
constexpr uint32_t kQueryMs = 2000;
// Caps the reply as well as the wait: a device that keeps sending bytes the parser cannot finish
// ends the query at 1024 bytes, even before the 2000 ms are over.
constexpr size_t kQueryBytes = 1024;
constexpr uint32_t kDrainMs = 2000;

// 255 means the id is unknown, so it matches whatever stands on the other side. 7 and 7 agree, 7
// and 255 agree, 7 and 0 do not.
bool Compatible(uint8_t a, uint8_t b) { return a == b || a == 255 || b == 255; }

// Input waiting before a query is read and thrown away, for a bounded time.
void Drain(CUSBDevice* device)
{
    // Bytes left from an earlier exchange would otherwise be parsed as the start of the next
    // reply. The loop ends at the first failed or empty read, and the time limit stops it for a
    // device that keeps sending.
    const uint32_t start = FUNCTIONS::GetTickCount();
    while (FUNCTIONS::TicksSince(start) < kDrainMs) {
        CData data;
        if (device->Read(&data, nullptr) != PHR_SUCCESS || data.GetLength() == 0)
            break;
        usleep(5 * 1000);
    }
}

// Sends a query and parses what comes back until it answers or the time or
// the buffer runs out.
ReplyResult Query(CUSBDevice* device, const uint8_t* query, uint32_t length, bool offline, std::string* name,
                  uint8_t* id, CData* bootKey)
{
    *id = 0xFF;
    // Id and name are preset before anything can fail, so they stay 255 and empty unless a parser
    // fills them in.
    name->clear();
    Drain(device);
    uint32_t written = 0;
    // A short write counts as a failure; otherwise the loop below could wait two seconds for the
    // answer to half a query.
    if (device->Write(const_cast<uint8_t*>(query), length, &written, nullptr) != PHR_SUCCESS || written < length)
        return ReplyResult::Incomplete;
    std::vector<uint8_t> collected;
    const uint32_t start = FUNCTIONS::GetTickCount();
    while (FUNCTIONS::TicksSince(start) < kQueryMs && collected.size() < kQueryBytes) {
        CData data;
        if (device->Read(&data, nullptr) != PHR_SUCCESS)
            return ReplyResult::Incomplete;
        // An empty read is no error here: the device may still be preparing its answer, so the
        // loop pauses and asks again.
        if (data.GetLength() == 0) {
            usleep(10 * 1000);
            continue;
        }
        Log(2, data.GetBuffer(), data.GetLength(), "-- PnP Read()");
        // The loop condition keeps the size below the cap, so this cannot wrap. With 1000 bytes
        // collected and 100 arriving, 24 are kept, parsed once more, and the loop ends.
        const size_t room = kQueryBytes - collected.size();
        collected.insert(collected.end(), data.GetBuffer(), data.GetBuffer() + std::min(room, data.GetLength()));
        // The parser gets the whole collection each time, so a reply split over several reads is
        // still recognised once its last part is in.
        const ReplyResult r = offline ? ParseOfflineReply(collected, name, id)
                                      : ParseOnlineReply(collected, name, id, bootKey);
        if (r == ReplyResult::Identified)
            LogMsg(2, "-- PnP DeviceID = %d, ModelName = '%s'", *id, name->c_str());
        if (r != ReplyResult::Incomplete)
            return r;
    }
    return ReplyResult::Incomplete;
}

} // namespace

bool CUpdateUSB::IsSLNExist(const std::map<std::string, int>& devices, const std::string& name)
{
    return devices.count(name) != 0;
}

CUSBDevice CUpdateUSB::MakeDevice(const std::string& name, int type)
{
    return CUSBDevice(name, type);
}

// The stored name is raised to upper case for the comparison but the argument is not, so the
// caller must pass an upper-case name.
bool CUpdateUSB::HeldByDisconnectedPort(const std::string& name)
{
    CLockGuard<CLock> guard(m_portLock);
    for (const auto& entry : m_ports)
        if (UpperCase(entry.second->deviceName) == name && entry.second->printer.connectStatus != 0)
            return true;
    return false;
}

int CUpdateUSB::UpdatePort(const std::string& name, int type)
{
    CLockGuard<CLock> guard(m_portLock);
    // The count is rebuilt on each call and read by FindPortToUpdate. The loop stops at the port
    // that names the device, so the whole table is counted only when no port does.
    m_unboundPorts = 0;
    _WQT_PORT* found = nullptr;
    for (auto& entry : m_ports) {
        _WQT_PORT& r = *entry.second;
        if (r.deviceName.empty()) {
            ++m_unboundPorts;
            continue;
        }
        // The record itself is changed to upper case in memory, not in the store.
        r.deviceName = UpperCase(r.deviceName);
        if (r.deviceName == name) {
            found = &r;
            break;
        }
    }
    if (found == nullptr)
        return 0;
    // A port whose user released the device leaves it alone until the
    // port takes it back.
    if (found->printer.open != 0 && found->printer.connectStatus != 0)
        return 1;
    if (type == USB_TYPE_PRT) {
        if (found->printer.open != 0 && ReopenPort(&found->printer, name, USB_TYPE_PRT) == 0)
            return 0;
        return 1;
    }
    // Both remaining types open the printer side as USB_TYPE_KZ; USB_TYPE_WY then reopens the
    // display side too, if that is configured and open. A closed sub-port needs nothing now, as
    // its stored name already leads to this device.
    if (found->printer.open != 0 && ReopenPort(&found->printer, name, USB_TYPE_KZ) == 0)
        return 0;
    if (type == USB_TYPE_WY && found->display.configured != 0 && found->display.open != 0 &&
        ReopenPort(&found->display, name, USB_TYPE_WY) == 0)
        return 0;
    return 1;
}

// Under the port lock. The port's thread reports the change at its next
// poll, without the manager's locks.
int CUpdateUSB::ReopenPort(_PORT_INFO* subPort, const std::string& name, int type)
{
    void* handle = subPort->handle;
    {
        // A device that still answers keeps its handle, and the port counts as served. The inner
        // scope drops this copy of the device before the handle is given a new one.
        CUSBDevice current = m_devices.Get(handle);
        if (current.GetStatus() != USB_STATUS_NO_ANSWER)
            return 1;
    }
    bool disconnected = false;
    {
        // m_ioLock is taken while the caller holds m_portLock. Code that needs both must keep this
        // order, or two threads could block each other.
        CLockGuard<CLock> guard(m_ioLock);
        auto it = m_io.find(handle);
        if (it != m_io.end() && it->second != nullptr) {
            LogMsg(2, "-- Port error, Port HANDLE already exists(%d)", HandleNumber(handle));
            disconnected = it->second->ForcePowerOff();
        }
    }
    if (disconnected) {
        LogMsg(2, "-- Reopened(%d) port in disconnect state %s", HandleNumber(handle), name.c_str());
        return 0;
    }
    CUSBDevice device = MakeDevice(name, type);
    // A sub-port with a connect status set gets the new device object without opening it. If an
    // open is tried and fails, the table entry stays as it was and the result is still 1; 0 is
    // kept for the disconnected case above.
    if (subPort->connectStatus != 0 || m_devices.OpenDevice(device) == PHR_SUCCESS) {
        const uint32_t cls = type == USB_TYPE_PRT ? 1 : 0;
        if (subPort->deviceClass != cls) {
            subPort->deviceClass = cls;
            SetNumber(subPort->path + "DeviceClass", cls);
        }
        m_devices.Insert(handle, device);
    } else {
        LogMsg(2, "-- Reopened(%d) failure %s", HandleNumber(handle), name.c_str());
    }
    return 1;
}

// Three outcomes matter to HandleNewDevice: the device cannot be opened, it opens but gives no
// status, or it answers and only its busy bit is returned.
uint32_t CUpdateUSB::GetPowerState(const std::string& name, int type)
{
    CUSBDevice device = MakeDevice(name, type == USB_TYPE_PRT ? USB_TYPE_PRT : USB_TYPE_KZ);
    if (m_devices.OpenDevice(device) != PHR_SUCCESS)
        return USB_STATUS_NO_ANSWER;
    uint8_t word[2] = {0, 0};
    if (device.Ioctl(SUB_STATUS, nullptr, 0, word, 2, nullptr) != PHR_SUCCESS)
        return PHR_PORT_POWER_OFF;
    return word[0] & kStatusBusy;
}

int CUpdateUSB::HandleNewDevice(const std::string& name, int addToPending, int type)
{
    const uint32_t status = GetPowerState(name, type);
    if (status == USB_STATUS_NO_ANSWER) {
        // A device that cannot be opened and is no longer enumerated has been unplugged, so there
        // is nothing to wait for. One that is still listed goes on to the pending table.
        if (!IsSLNExist(Enumerate(), name))
            return 1;
    } else if (status == USB_STATUS_READY || status == USB_STATUS_BUSY) {
        if (ConfigureNewDevice(name, type, status) != 0)
            return 1;
    }
    if (addToPending != 0) {
        CLockGuard<CLock> guard(m_portLock);
        // emplace leaves an existing entry alone, so a device that is already waiting keeps the
        // type it was first recorded with.
        m_pending.emplace(name, type);
        ArmRetryTimer();
    }
    return 0;
}

// The steps run from the least intrusive to the most: a port that already names the device wins
// before any query is sent, and a new port is made only when no existing one fits.
int CUpdateUSB::ConfigureNewDevice(const std::string& name, int type, uint32_t status)
{
    if (UpdatePort(name, type) != 0)
        return 1;
    _WQT_PORT record;
    record.deviceName = name;
    CData bootKey;
    // The status doubles as the choice of query: zero selects the online query, any other value
    // the offline one.
    if (!GetDeviceInfo(name, &record, &bootKey, type == USB_TYPE_PRT, status))
        return 0;
    // The offline query passes no boot key, so a device is recognised as being in boot mode only
    // through the online one. It is settled here and must not take up an ordinary port.
    if (bootKey.GetLength() != 0) {
        UpdateBootModeTable(nullptr, bootKey, type, name);
        return 1;
    }
    if (FindPortToUpdate(&record, type == USB_TYPE_PRT) != 0)
        return 1;
    // Neither call is made under a lock of this transport: the daemon's
    // answer takes its own locks.
    if (!MakePort("KZ", std::string())) {
        LogMsg(2, "-- PnP MakePort () <FALSE>");
        return 0;
    }
    if (!AddNewDevice(&record, type == USB_TYPE_PRT))
        return 0;
    // The new port exists only in the store until the table is reloaded; a failed reload answers
    // 0.
    return UpdateConfigPorts() ? 1 : 0;
}

bool CUpdateUSB::GetDeviceInfo(const std::string& name, _WQT_PORT* record, CData* bootKey, int printerClass,
                               uint32_t offline)
{
    CUSBDevice device = MakeDevice(name, printerClass ? USB_TYPE_PRT : USB_TYPE_KZ);
    if (m_devices.OpenDevice(device) != PHR_SUCCESS)
        return false;
    std::string model;
    uint8_t id = 0xFF;
    // The two queries differ in strictness. The online one accepts any finished reply, even one
    // without a model, which leaves id 255 and an empty name; the offline one insists on an
    // identified model.
    const bool ok = offline != 0 ? OfflineGetPrinterModelName(&device, &model, &id, printerClass)
                                 : GetPrinterModelName(&device, &model, &id, bootKey);
    if (ok) {
        record->deviceId = id;
        record->modelName = model;
        record->printer.modelName = model;
    }
    return ok;
}

bool CUpdateUSB::GetPrinterModelName(CUSBDevice* device, std::string* name, uint8_t* id, CData* bootKey)
{
    return Query(device, kOnlineQuery, sizeof(kOnlineQuery), false, name, id, bootKey) != ReplyResult::Incomplete;
}

bool CUpdateUSB::OfflineGetPrinterModelName(CUSBDevice* device, std::string* name, uint8_t* id, int printerClass)
{
    // Devices that are not printer class must first show the forced-flow bit in their device word;
    // without it the offline query is not sent. Printer-class devices skip this test.
    if (printerClass == 0) {
        uint8_t word[2] = {0, 0};
        if (device->Ioctl(SUB_DEVICE_WORD, nullptr, 0, word, 2, nullptr) != PHR_SUCCESS ||
            !(word[0] & kDeviceWordForcedFlow))
            return false;
    }
    const uint16_t forced = 2;
    if (device->Ioctl(SUB_FLOW, const_cast<uint16_t*>(&forced), sizeof(forced), nullptr, 0, nullptr) != PHR_SUCCESS)
        return false;
    return Query(device, kOfflineQuery, sizeof(kOfflineQuery), true, name, id, nullptr) == ReplyResult::Identified;
}

// The first pass looks at ports without a device, the second at ports whose device is no longer
// attached. Within a pass, ports are visited in the map's name order. Returns 0 when neither pass
// finds a port.
int CUpdateUSB::FindPortToUpdate(_WQT_PORT* record, int printerClass)
{
    const std::string& model = record->modelName;
    const uint8_t id = record->deviceId;
    std::map<std::string, int> attached;
    bool enumerated = false;
    CLockGuard<CLock> guard(m_portLock);
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 0 && m_unboundPorts == 0)
            continue;
        if (pass == 1 && !enumerated) {
            attached = Enumerate();
            enumerated = true;
        }
        std::string chosen;
        std::string best;
        std::string fallback;
        for (auto& entry : m_ports) {
            _WQT_PORT& r = *entry.second;
            if ((pass == 0) != r.deviceName.empty())
                continue;
            // A port whose own device is still plugged in is not orphaned and must keep it.
            if (pass == 1 && IsSLNExist(attached, UpperCase(r.deviceName))) {
                LogMsg(2, "FindPortUpdate is SLn exist %s", r.deviceName.c_str());
                continue;
            }
            // Noted before the id test, because id 0 would fail it. For a device with id 5, a port
            // with id 0 and no model is skipped by Compatible but remains as the last resort.
            if (r.deviceId == 0 && r.modelName.empty() && fallback.empty())
                fallback = entry.first;
            if (!Compatible(r.deviceId, id))
                continue;
            // An equal model, or an unknown one on either side, ends the search at once. A device
            // that gave no model therefore takes the first port with a compatible id.
            if (r.modelName == model || r.modelName.empty() || model.empty()) {
                chosen = entry.first;
                break;
            }
            // Models that differ but pass IsValidUpdate compete: a later port replaces the best so
            // far when its model is also accepted against that port's model.
            if (CPropertyHandler::IsValidUpdate(r.modelName.c_str(), model.c_str())) {
                if (best.empty())
                    best = entry.first;
                else if (r.modelName != m_ports[best]->modelName &&
                         CPropertyHandler::IsValidUpdate(r.modelName.c_str(), m_ports[best]->modelName.c_str()))
                    best = entry.first;
            }
        }
        if (chosen.empty())
            chosen = !best.empty() ? best : fallback;
        if (!chosen.empty()) {
            if (pass == 0 && m_unboundPorts > 0)
                --m_unboundPorts;
            return UpdateSelectedPort(chosen, m_ports[chosen].get(), record, printerClass);
        }
    }
    return 0;
}

int CUpdateUSB::UpdateSelectedPort(const std::string& port, _WQT_PORT* chosen, _WQT_PORT* record, int printerClass)
{
    (void)port;
    const std::string& name = record->deviceName;
    if (printerClass != 0) {
        // An open port is reopened before anything is recorded, so a result of 0 leaves its device
        // name and stored settings untouched.
        if (chosen->printer.open != 0 && ReopenPort(&chosen->printer, name, USB_TYPE_PRT) == 0)
            return 0;
        chosen->deviceName = name;
        chosen->printer.modelName = record->printer.modelName;
        chosen->printer.deviceClass = 1;
        SetString(chosen->printer.path + "PortName", name);
        SetNumber(chosen->printer.path + "DeviceClass", 1);
        return 1;
    }
    bool four = false;
    if (chosen->printer.open != 0) {
        if (ReopenPort(&chosen->printer, name, USB_TYPE_KZ) == 0)
            return 0;
        // Read after ReopenPort, so it describes the device now bound to the handle. With the
        // printer side closed it stays false, and the display side is not reopened here.
        four = m_devices.Get(chosen->printer.handle).HasFourEndpoints();
    }
    if (chosen->display.configured != 0 && four && chosen->display.open != 0 &&
        ReopenPort(&chosen->display, name, USB_TYPE_WY) == 0)
        return 0;
    chosen->deviceName = name;
    // Only the identified model changes. The port's own modelName, which FindPortToUpdate matches
    // against, keeps its configured value.
    chosen->printer.modelName = record->printer.modelName;
    chosen->printer.deviceClass = 0;
    SetString(chosen->printer.path + "PortName", name);
    if (chosen->display.configured != 0)
        SetString(chosen->display.path + "PortName", name);
    SetNumber(chosen->printer.path + "DeviceClass", 0);
    return 1;
}

// Printer and display share one device name, so either handle leads to it. The open flag is tested
// as well, so a handle value kept by a closed sub-port does not match.
std::string CUpdateUSB::StoredDeviceName(void* handle)
{
    CLockGuard<CLock> guard(m_portLock);
    for (const auto& entry : m_ports)
        for (const _PORT_INFO* sub : {&entry.second->printer, &entry.second->display})
            if (sub->open != 0 && sub->handle == handle)
                return entry.second->deviceName;
    return std::string();
}

// Boot mode: a port's printer restarts under another identity to take new
// firmware. The port says so (handle, its device as stored); the device
// shows up with a boot key, its serial number (no handle). Whichever comes
// second binds the device to the port, once the port's own device has gone.
// A key that names the stored device of a configured port binds only to that
// port; any other key to the first port waiting.
int CUpdateUSB::UpdateBootModeTable(void* handle, CData key, int type, const std::string& name,
                                    const std::string& stored)
{
    // The names are copied and the port lock released before the boot lock is taken, so the two
    // are not nested here.
    std::vector<std::string> configured;
    {
        CLockGuard<CLock> guard(m_portLock);
        for (const auto& entry : m_ports)
            configured.push_back(entry.second->deviceName);
    }
    auto namesAPort = [&](const CData& k) {
        return std::any_of(configured.begin(), configured.end(),
                           [&](const std::string& device) { return BootKeyNamesDevice(k, device); });
    };
    // Whether a device with key k may be bound to a port whose device is
    // stored as s.
    auto fits = [&](const CData& k, const std::string& s) { return BootKeyNamesDevice(k, s) || !namesAPort(k); };

    CLockGuard<CLock> guard(m_bootLock);
    auto bind = [&](void* port, const std::string& device, int deviceType) -> bool {
        CUSBDevice object = MakeDevice(device, deviceType);
        // Opening comes before the old binding is removed, so a failed open leaves the port's
        // table entry as it was.
        if (m_devices.OpenDevice(object) != PHR_SUCCESS)
            return false;
        m_devices.Erase(port);
        m_devices.Insert(port, object);
        return true;
    };
    if (handle == nullptr) {
        for (CBootMode& e : m_boot) {
            // Skips devices waiting for a port, ports that already have a boot device, and ports
            // this key may not go to. If the key names port A's stored device, port B is passed
            // over even when it waits alone.
            if (e.handle == nullptr || !e.name.empty() || !fits(key, e.stored))
                continue;
            // The port's device must be gone: the printer restarted.
            if (m_devices.Get(e.handle).IsAttached())
                continue;
            if (!bind(e.handle, name, type)) {
                LogMsg(2, "-- BOOT MODE Open(%d) failed %s", 0, name.c_str());
                return 0;
            }
            // A filled name marks the entry as taken, so the next device to arrive looks for
            // another port.
            e.key = key;
            e.name = name;
            e.type = type;
            LogMsg(2, "-- BOOT MODE Open(%d) : %s", 0, name.c_str());
            return 0;
        }
        // The same device may be reported again while it waits; one entry per name is enough.
        for (const CBootMode& e : m_boot)
            if (e.handle == nullptr && e.name == name)
                return 0;
        m_boot.push_back({nullptr, key, name, type, std::string()});
        return 0;
    }
    // A device that came first: the one whose key names this port's device
    // before one whose key names no port.
    for (bool named : {true, false}) {
        for (auto it = m_boot.begin(); it != m_boot.end();) {
            if (it->handle != nullptr || it->name.empty() ||
                (named ? !BootKeyNamesDevice(it->key, stored) : !fits(it->key, stored))) {
                ++it;
                continue;
            }
            if (!bind(handle, it->name, it->type)) {
                // A waiting device that no longer opens is dropped and the search goes on; erase
                // returns the next entry, so the iterator stays valid.
                it = m_boot.erase(it);
                continue;
            }
            // The device's entry becomes the port's entry, keeping the key and name it came with.
            it->handle = handle;
            it->stored = stored;
            LogMsg(2, "-- BOOT MODE Open(%d) : %s", HandleNumber(handle), it->name.c_str());
            return 0;
        }
    }
    for (CBootMode& e : m_boot)
        if (e.handle == handle) {
            // Ready for the next restart.
            e.key = CData();
            e.name.clear();
            e.stored = stored;
            return 0;
        }
    // No device is waiting for this port, so it is recorded without a name, which is what the
    // device branch above searches for.
    m_boot.push_back({handle, CData(), std::string(), USB_TYPE_KZ, stored});
    return 0;
}

} // namespace KZUSB
