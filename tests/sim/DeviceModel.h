// The seam between a simulated link and the device at its far end.
//
// A link (a pty, the network printer's raw data port, a USB bulk pipe) moves
// bytes; a device model (a printer's command language, a display) decides
// what the device does with them. Any model attaches to any link.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// The device's state as a link with status lines shows it (a parallel
// port's BUSY, SELECT, PAPER END and nERROR lines).
struct DeviceLines {
    bool power = true;      // switched on: answers the host at all
    bool offline = false;   // deselected (offline, cover open, an error)
    bool paperOut = false;
    bool busy = false;      // takes no data for now (feeding, an operator at work)
    bool operator==(const DeviceLines& o) const
    {
        return power == o.power && offline == o.offline && paperOut == o.paperOut && busy == o.busy;
    }
    bool operator!=(const DeviceLines& o) const { return !(*this == o); }
};

// Implemented by the link: carries what the device sends back to the host.
class DeviceLink {
public:
    virtual ~DeviceLink() = default;
    // Queues bytes for the host. Safe to call from any thread, at any time
    // (a reply while FromHost runs, or unsolicited status from a timer).
    virtual void SendToHost(const uint8_t* data, size_t len) = 0;
    // The device's lines (DeviceModel::Lines) may have changed: a link with
    // status lines reads them again before this returns. Called with no lock
    // of the model held; links without lines ignore it.
    virtual void LinesChanged() {}
};

// Implemented by the device model.
class DeviceModel {
public:
    virtual ~DeviceModel() = default;
    // The link the model answers through from now on; nullptr detaches (the
    // model must not call the old link after Attach returns).
    virtual void Attach(DeviceLink* link) = 0;
    // Bytes the host wrote, in order, as the link received them (a command
    // may be split across calls anywhere).
    virtual void FromHost(const uint8_t* data, size_t len) = 0;
    // The device's state on status lines, now. Safe from any thread; a model
    // that has none shows a ready device.
    virtual DeviceLines Lines() const { return DeviceLines{}; }
};

}  // namespace sim
