// The application object of NRPortConfig: created once per run with the
// parsed command line, it sets up a scripted run, builds the menu tree and
// owns every exchange with the port service. Each operation opens its own
// connection to the service's configuration port ("pipe://"), and closes it
// before it returns.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "DynamicUIUtil.h"
#include "TermItem.h"
#include "TermUI.h"

// A device address on which a port can be added, read from the documents
// the service serves for a device class.
struct AddablePort {
    std::wstring interface;          // "COM", "LPT", "USB" ...
    std::wstring address;            // device file or device name
    // Set for a line that already carries a port of the partner class: the
    // path the new port takes there (for example "WY/WQTPRT001").
    std::wstring configurationPath;
};

class NRPortConfigStatic : public TermUI {
public:
    // args: the argument map of the command line ("DebugMode", "AutoMode",
    // "Timeout", "OptionProgression"; a missing key reads as empty).
    explicit NRPortConfigStatic(const std::map<std::wstring, std::wstring>& args);
    ~NRPortConfigStatic() override;

    // The device classes, in the order the menus list them.
    static const std::vector<std::wstring>& DeviceClasses();

    // The warning of a menu that could not reach the service, first on the
    // screen: "Could not connect to Veltra", the reason when one is known,
    // and the run-log lines.
    static void warnNoConnection(const std::wstring& why);

    // ---- listings: true on success, the items left in m_portList ----
    // The ports that exist in the class.
    bool getExistingPortList(const std::wstring& cls);
    // With an empty port name the addresses on which a port of the class can
    // be added; with a port name that port's current address first.
    bool getPortList(const std::wstring& cls, const std::wstring& port);

    bool enumPorts(std::vector<std::string>& names, const std::string& connection, const std::string& path);
    // Appends every string of a packed list; false without a reply.
    static bool parseEnumResult(std::vector<std::string>& names, const std::string* reply);
    // The string property key ("/PortType" ...) of cls/port, appended to result.
    bool getExistingPortInfo(const std::wstring& port, const std::wstring& connection, const std::wstring& cls,
                             const std::string& key, std::wstring& result);
    bool getExistingLocalPortPath(const std::wstring& port, const std::wstring& connection, const std::wstring& cls,
                                  std::wstring& result);
    // The number property key of cls/port.
    bool getExistingPortNumber(const std::wstring& port, const std::wstring& cls, const std::string& key,
                               uint32_t* value);
    // The addable addresses the class's documents offer, appended to ports.
    bool getNewPortList(const std::wstring& connection, const std::wstring& cls, std::vector<AddablePort>& ports);
    // The ports a read document offers: every PortType option (but "NET",
    // whose address is typed in) with its PortName options, also when they
    // sit in a choice between a standalone and a linked device.
    static void findPortsInGUIList(const std::list<CGUIConfig*>& objects, std::vector<AddablePort>& ports);
    // Removes and destroys a leading "xmlroot" object.
    static bool bRemoveRootGUI(std::list<CGUIConfig*>& objects);
    std::string getDynamicUILanguage() const { return m_language; }
    void printPortProperties(const std::vector<TermItem*>& items);

    // ---- changes ----
    // Called by a save confirmation with itself: adds, changes or deletes
    // the port that the menus above it describe. True only when the service
    // took the change and reading it back confirms it; the main menu then
    // shows what was read back, else why the change failed.
    bool saveSettings(TermObject* confirmation);
    bool deleteExistingPort(const std::string& connection, const std::string& port, const std::string& cls);
    // What a confirmation should say before the change is saved: on the
    // delete road the port to delete; on a serial road the other ports that
    // use the same line, whose line settings the save changes as well, with
    // their settings now. Empty when there is nothing to say.
    std::wstring confirmationNotice(TermObject* confirmation);

    // ---- settings documents ----
    static void xmlSet(pugi::xml_node root, const std::string& id, const std::string& value);
    static void xmlSet(pugi::xml_node root, const std::string& id, int32_t value);
    static void ethernetSettings(pugi::xml_node root, const std::wstring& portType, const std::wstring& portName,
                                 int32_t zolpTimeout, int32_t zolpInterval, int32_t pingInterval,
                                 int32_t pingTimeout, int32_t pingRetries, int32_t wirelessPowerOff,
                                 int32_t wirelessOffline, const std::wstring& path, uint32_t waitInsertion);
    static void parallelSettings(pugi::xml_node root, const std::wstring& portType, const std::wstring& portName,
                                 const std::wstring& path, uint32_t waitInsertion);
    static void serialSettings(pugi::xml_node root, const std::wstring& portType, const std::wstring& portName,
                               int32_t baudRate, int32_t byteSize, int32_t parity, int32_t stopBits,
                               int32_t flowControl, int32_t timeout, const std::wstring& path,
                               uint32_t waitInsertion);
    // Printer form; deviceId null: the stored number could not be read and is
    // left as the service holds it.
    static void usbSettings(pugi::xml_node root, const std::wstring& portType, const std::wstring& portName,
                            const std::wstring& modelName, const int32_t* deviceId, const std::wstring& idModelName,
                            int32_t statusInterval, int32_t offlineTimeout, const std::wstring& path,
                            uint32_t waitInsertion);
    // Line display form.
    static void usbSettings(pugi::xml_node root, const std::wstring& portType, const std::wstring& portName,
                            int32_t statusInterval, int32_t offlineTimeout, const std::wstring& path,
                            const std::wstring& portModel);
    // The document as one line of text without a declaration.
    static std::string DocumentText(const pugi::xml_document& document);

    // An item a menu no longer shows; destroyed with this object, since it
    // may still be on the call stack of the menus that led here.
    void bury(TermObject* object);
    // Why the latest failed exchange failed, as a line for the screen (may
    // be empty).
    const std::wstring& lastProblem() const { return m_lastProblem; }

    std::vector<TermItem*> m_portList;
    bool m_debugMode = false;
    bool m_autoMode = false;

private:
    // Records why an exchange on phi failed.
    void noteProblem(const class CPHI& phi, unsigned int result);
    // Debug pause: the text, "Press Enter", then the Enter key.
    void debugPause(const std::wstring& text);
    // Sends an add or a change; true when the service took it. *path: the
    // port the service names in its reply (add) or the document's target.
    bool sendChange(bool adding, const std::string& document, std::string* path);
    // Reads back a saved port: its type and device as the service holds them.
    bool readBack(const std::string& path, std::wstring* shown);
    void reportSaveFailure(const std::wstring& why);
    // A serial port's line settings as the service holds them ("9600 bps,
    // Odd, 1 bit, Xon/Xoff"); what could not be read is left out.
    std::wstring lineSettingsText(const std::wstring& path);

    std::string m_language = "en";
    std::wstring m_lastProblem;
    std::vector<std::unique_ptr<TermObject>> m_graveyard;
};
