// The component's copy of the daemon's property callbacks (the service
// table), and wrappers that return false instead of calling an entry that is
// missing.
//
// Each component compiles this header in; its names stay inside the plug-in
// (the plug-in is built with hidden visibility), so two components loaded into
// one daemon never share these statics.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "Data.h"
#include "PortHandler.h"

namespace ComponentFramework {

// All null until InitializeServicePropertyCallbacks succeeds.
inline _PORTHANDLERPROPERTY g_fProperty{};

// Copies the table when all nine entries are set; 1 then, else 0 with the
// copy left as it was.
inline int InitializeServicePropertyCallbacks(const _PORTHANDLERPROPERTY* table)
{
    if (table == nullptr || !table->GetChildren || !table->GetData || !table->GetNumber ||
        !table->GetString || !table->Remove || !table->SetData || !table->SetNumber ||
        !table->SetString || !table->MakePort)
        return 0;
    g_fProperty = *table;
    return 1;
}

inline bool GetChildren(std::string path, std::list<std::string>& names)
{
    return g_fProperty.GetChildren && g_fProperty.GetChildren(path, names) != 0;
}

inline bool GetData(std::string path, CData& data)
{
    return g_fProperty.GetData && g_fProperty.GetData(path, data) != 0;
}

inline bool GetNumber(std::string path, uint32_t* value)
{
    return g_fProperty.GetNumber && g_fProperty.GetNumber(path, value) != 0;
}

inline bool GetString(std::string path, std::string* value)
{
    return g_fProperty.GetString && g_fProperty.GetString(path, value) != 0;
}

inline bool Remove(std::string path)
{
    return g_fProperty.Remove && g_fProperty.Remove(path) != 0;
}

inline bool SetData(std::string path, CData data)
{
    return g_fProperty.SetData && g_fProperty.SetData(path, data) != 0;
}

inline bool SetNumber(std::string path, uint32_t value)
{
    return g_fProperty.SetNumber && g_fProperty.SetNumber(path, value) != 0;
}

inline bool SetString(std::string path, std::string value)
{
    return g_fProperty.SetString && g_fProperty.SetString(path, value) != 0;
}

inline bool MakePort(std::string configPort, std::string document)
{
    return g_fProperty.MakePort && g_fProperty.MakePort(configPort, document) != 0;
}

} // namespace ComponentFramework
