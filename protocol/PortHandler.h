// The plug-in interface between the daemon and its components.
//
// Every component is a shared library exporting InitializePortHandlerComponent
// (and optionally UnloadPortHandlerComponent, GetVersion, Install, Remove).
// The daemon hands it the service table of property callbacks and receives
// its five entry points. Strings and buffers cross the boundary by value, so
// the daemon and the components are built with the same toolchain and share
// one definition of CData.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "Data.h"

// Entry points of one component. A transport leaves Event empty.
typedef uint32_t (*PHOpenFunc)(void* handle, std::string portName, struct _PORTHANDLERCOMPONENT* adjacent);
typedef uint32_t (*PHCloseFunc)(void* handle);
typedef uint32_t (*PHWriteFunc)(void* handle, CData data, uint32_t* written);
typedef uint32_t (*PHIoctlFunc)(void* handle, uint32_t code, CData input, CData* output);
typedef void (*PHEventFunc)(void* handle, uint32_t code, CData payload);

struct _PORTHANDLERCOMPONENT {
    PHOpenFunc Open;
    PHCloseFunc Close;
    PHWriteFunc Write;
    PHIoctlFunc Ioctl;
    PHEventFunc Event;
};

// The daemon's service table: property callbacks on the properties file.
// Each returns non-zero for success.
typedef int (*PHGetChildrenFunc)(std::string path, std::list<std::string>& names);
typedef int (*PHGetDataFunc)(std::string path, CData& value);
typedef int (*PHGetNumberFunc)(std::string path, uint32_t* value);
typedef int (*PHGetStringFunc)(std::string path, std::string* value);
typedef int (*PHRemoveFunc)(std::string path);
typedef int (*PHSetDataFunc)(std::string path, CData value);
typedef int (*PHSetNumberFunc)(std::string path, uint32_t value);
typedef int (*PHSetStringFunc)(std::string path, std::string value);
typedef int (*PHMakePortFunc)(std::string configPort, std::string document);

struct _PORTHANDLERPROPERTY {
    PHGetChildrenFunc GetChildren;
    PHGetDataFunc GetData;
    PHGetNumberFunc GetNumber;
    PHGetStringFunc GetString;
    PHRemoveFunc Remove;
    PHSetDataFunc SetData;
    PHSetNumberFunc SetNumber;
    PHSetStringFunc SetString;
    PHMakePortFunc MakePort;
};

// Exports of a component.
extern "C" {
typedef int (*PHInitializeComponentFunc)(_PORTHANDLERPROPERTY* service, _PORTHANDLERCOMPONENT* entries);
typedef void (*PHUnloadComponentFunc)();
typedef void (*PHGetVersionFunc)(int32_t* major, int32_t* minor, int32_t* build, int32_t* revision);
typedef int (*PHInstallFunc)(const char* libraryPath);
typedef int (*PHRemoveComponentFunc)();
}

#define PH_EXPORT_INITIALIZE "InitializePortHandlerComponent"
#define PH_EXPORT_UNLOAD "UnloadPortHandlerComponent"
#define PH_EXPORT_GET_VERSION "GetVersion"
#define PH_EXPORT_INSTALL "Install"
#define PH_EXPORT_REMOVE "Remove"
