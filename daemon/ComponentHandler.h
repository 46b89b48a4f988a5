// The component handler: loads the plug-in components that the configuration
// file lists, selects and opens the stack of components for a port, and
// implements the property callbacks through which components read and write
// the properties file.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "Lock.h"
#include "PortHandler.h"
#include "PortName.h"

class CPropertyHandler;

// One loaded component, or (built from a table) one end of a stack.
class CComponent {
public:
    CComponent(const std::string& path, _PORTHANDLERPROPERTY* service);
    explicit CComponent(const _PORTHANDLERCOMPONENT* table);
    virtual ~CComponent();
    CComponent(const CComponent&) = delete;
    CComponent& operator=(const CComponent&) = delete;

    virtual bool IsValid() const { return m_library != nullptr; }
    // Calls the plug-in's unload entry once (its threads end there); the
    // library stays mapped until the object goes.
    void Unload();

    uint32_t Open(void* handle, std::string name, _PORTHANDLERCOMPONENT* adjacent);
    uint32_t Close(void* handle);
    uint32_t Write(void* handle, CData data, uint32_t* written);
    uint32_t Ioctl(void* handle, uint32_t code, CData input, CData* output);
    void Event(void* handle, uint32_t code, CData payload);

    void GetTopDownFunctions(_PORTHANDLERCOMPONENT* table) const;
    void GetBottomUpFunctions(_PORTHANDLERCOMPONENT* table) const;

private:
    void* m_library;
    _PORTHANDLERCOMPONENT m_entries;
    bool m_unloaded = false;
};

class CComponentHandler {
public:
    // Loads both stores and every configured component, all or none.
    static int Initialize();
    static void Cleanup();

    static uint32_t GetComponents(const std::string& portPath, const std::string& cls,
                                  std::vector<CComponent*>& members);
    static uint32_t GetAllComponents(const std::string& cls, std::vector<CComponent*>& members);
    // A port's stack, or for a name without a port its configuration port.
    static uint32_t OpenComponentStack(void* handle, const CPortName& port, _PORTHANDLERCOMPONENT* table);

    // The service table's callbacks.
    static int GetChildren(std::string path, std::list<std::string>& names);
    static int GetData(std::string path, CData& value);
    static int GetNumber(std::string path, uint32_t* value);
    static int GetString(std::string path, std::string* value);
    static int Remove(std::string path);
    static int SetData(std::string path, CData value);
    static int SetNumber(std::string path, uint32_t value);
    static int SetString(std::string path, std::string value);
    static int MakePort(std::string configPort, std::string document);

    static int SetProperties(std::string document);
    // Replaces the content of a level (creating it) by a document's content.
    static int SetDocument(std::string path, std::string document);
    // The properties of a level as one document; false when the level is
    // missing (the top level always exists).
    static bool GetProperties(const std::string& path, std::string* document);
    // The whole content of a level (its properties and the levels below) as
    // one document, as SetDocument takes it; false when the level is missing.
    static bool GetDocument(const std::string& path, std::string* document);
    // True when the level exists in the properties store.
    static bool LevelExists(const std::string& path);

    // The handler lock, held around every use of the properties store:
    // shared by any number of threads to read or change it, or by one to
    // keep out every other (start and shutdown, a server reading and
    // defaulting its settings).
    static CSharedLock s_lock;
    // Held by every change of the properties store, and by a read of it that
    // no other change may come between and the change that follows it (an
    // add choosing its port's name): changes come one at a time, while
    // readers go on with the store as it was until a change is saved. Taken
    // before the handler lock; a thread that holds the handler lock alone
    // keeps out every other thread already and takes it no more.
    static CStaticLock s_changeLock;
    class ChangeGuard {
    public:
        ChangeGuard() : m_held(!s_lock.HeldHere())
        {
            if (m_held)
                s_changeLock.Enter();
        }
        ~ChangeGuard()
        {
            if (m_held)
                s_changeLock.Leave();
        }
        ChangeGuard(const ChangeGuard&) = delete;
        ChangeGuard& operator=(const ChangeGuard&) = delete;

    private:
        bool m_held;
    };

private:
    static CPropertyHandler* s_pProperties;
    static CPropertyHandler* s_pConfiguration;
    static _PORTHANDLERPROPERTY s_funcPointers;
    static std::map<std::string, CComponent*>* s_mapComponents;
};
