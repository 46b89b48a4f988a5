// The state of one emulated device and its usbfs request handling (shared by
// the device and the bus, not part of the test bed's interface).
#pragma once

#include <umockdev.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "UsbSim.h"

namespace sim::usb {

// Owns one GObject reference.
struct GObjectUnref {
    void operator()(void* object) const;
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct UsbDevice::Impl {
    Impl(const DeviceConfig& config, int busNumber, int deviceNumber, int port);
    ~Impl();

    // umockdev's signals (on its worker thread).
    static gboolean OnIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer self);
    static void OnConnected(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer self);
    static void OnVanished(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer self);

    // Creates the FIFO node (below the test bed's root) and fills it.
    bool MakeNode(const std::string& root);
    // Marks the device gone and fails what is pending.
    void Unplug();
    // Delivers accepted bytes to the attached models, in order.
    void Deliver();
    void SendToHost(Part part, const uint8_t* data, size_t len);
    // Takes the attached model's lines over into the part's status word.
    void ShowLines(Part part);
    // The part's OUT or IN endpoint, 0 when it has none.
    static uint8_t PartEndpoint(const DeviceConfig& config, Part part, bool in);

    struct Urb {
        ~Urb();
        UMockdevIoctlClient* client = nullptr;
        UMockdevIoctlData* urb = nullptr;     // the client's struct usbdevfs_urb
        UMockdevIoctlData* buffer = nullptr;  // its buffer (null when empty)
        uint8_t type = 0;
        uint8_t endpoint = 0;
        uint32_t length = 0;
        uint32_t actual = 0;
        int status = 0;
        std::vector<uint8_t> in;  // data for the host, written into its buffer at the reap
        bool held = false;  // a control request the device does not answer
        Request record;
    };
    struct Chunk {
        enum class Kind { Data, ZeroLength, Stall } kind = Kind::Data;
        std::vector<uint8_t> bytes;
        size_t offset = 0;
        bool ends = true;
    };
    struct EndpointState {
        Endpoint desc;
        Part part = Part::Printer;
        bool halted = false;
        std::deque<Chunk> in;
        InIdle idle = InIdle::Nak;
        std::optional<size_t> credit;
        uint64_t outBytes = 0;
    };
    struct PartLink : DeviceLink {
        PartLink(Impl* impl, Part part) : impl(impl), part(part) {}
        void SendToHost(const uint8_t* data, size_t len) override { impl->SendToHost(part, data, len); }
        void LinesChanged() override { impl->ShowLines(part); }
        Impl* impl;
        Part part;
    };
    struct PartState {
        uint16_t status = 0;
        bool forced = false;
        bool blockOpen = false;
        std::optional<size_t> limit;
        size_t blockAccepted = 0;
        std::deque<uint16_t> limits;
        std::vector<uint8_t> received;
        DeviceModel* model = nullptr;
        bool modelBusy = false;  // the model's lines: offline, paper out or busy
        std::unique_ptr<PartLink> link;
    };
    struct Interface {
        bool driverBound = false;
        int claimedBy = 0;  // file number; 0: not claimed
    };
    struct File {
        int number = 0;
        std::deque<std::unique_ptr<Urb>> done;
    };
    struct Rule {
        ControlMatch match;
        ControlReply reply;
        int times = -1;
    };

    // With the lock held.
    File& FileOf(UMockdevIoctlClient* client);
    void Closed(std::map<UMockdevIoctlClient*, File>::iterator it);
    void Prune();
    void Changed();
    void Log(Request record);
    void UpdateNode();
    void Service();
    bool ServeIn(Urb& urb, EndpointState& ep);
    bool ServeOut(Urb& urb, EndpointState& ep);
    void Complete(std::unique_ptr<Urb> urb, int status);
    void Accept(Part part, const uint8_t* data, size_t len);
    int CheckInterface(File& file, unsigned number);
    PartState& PartOf(Part part) { return parts[part == Part::Printer ? 0 : 1]; }
    bool HasDisplay() const { return config.endpoints.size() >= 4; }
    uint16_t StatusWord(Part part) const;

    // The usbfs requests (lock held); each returns the ioctl's result or a
    // negative errno.
    long Handle(UMockdevIoctlClient* client, File& file, unsigned long request, UMockdevIoctlData* arg);
    long Submit(UMockdevIoctlClient* client, File& file, UMockdevIoctlData* arg);
    long Refuse(Urb& urb, int error);
    long Reap(File& file, UMockdevIoctlData* arg);
    long Discard(UMockdevIoctlClient* client, File& file, UMockdevIoctlData* arg);
    long DriverIoctl(File& file, UMockdevIoctlData* arg);
    long DisconnectClaim(File& file, UMockdevIoctlData* arg);
    // A control transfer: the IN answer in reply; the data length, a negative
    // errno (-EPIPE: stall), or kHeld when the device does not answer.
    static constexpr int kHeld = 1 << 30;
    int Control(const Setup& setup, std::vector<uint8_t>& reply);
    int Standard(const Setup& setup, std::vector<uint8_t>& reply);
    int Vendor(const Setup& setup, std::vector<uint8_t>& reply);

    DeviceConfig config;
    std::vector<uint8_t> descriptors;
    const int busNumber;
    const int deviceNumber;
    const int port;
    std::string devNode;
    std::string sysPath;
    UMockdevIoctlBase* handler = nullptr;
    std::string nodePath;
    int fifo = -1;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    uint64_t changes = 0;
    uint64_t ioctls = 0;
    bool plugged = true;
    std::map<UMockdevIoctlClient*, File> files;
    int nextFile = 1;
    std::list<std::unique_ptr<Urb>> pending;
    std::map<unsigned, Interface> interfaces;
    std::map<uint8_t, EndpointState> endpoints;
    PartState parts[2];
    std::vector<Rule> rules;
    std::vector<Request> log;

    // Accepted bytes on their way to the models; taken in order under the
    // delivery lock, which also guards attaching and detaching models.
    std::recursive_mutex deliveryMutex;
    std::deque<std::pair<Part, std::vector<uint8_t>>> deliveries;
};

}  // namespace sim::usb
