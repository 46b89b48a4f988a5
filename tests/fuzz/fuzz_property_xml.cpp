// Property and component-UI documents from outside (a client's settings, a
// component's UI document, a hand-edited file): the input is cut in two at
// its first zero byte and the parts taken as documents by every reader of
// them. Whatever a store took, it gives back as a document it takes again,
// unless that passes the bounds of a document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzRoot.h"
#include "PropertyHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length)
{
    fuzzsupport::UseTemporaryRoot();
    const std::string input(reinterpret_cast<const char*>(bytes), length);
    const size_t cut = input.find('\0');
    const std::string first = input.substr(0, cut);
    const std::string second = cut == std::string::npos ? std::string() : input.substr(cut + 1);

    // A store in memory: settings sent by a client, a level replaced whole.
    CPropertyHandler store;
    store.SetProperties(first);
    store.SetDocument("/KZ/P1", second);
    std::string document;
    if (store.GetDocument("", &document)) {
        // (The whole store is deeper than what a level took: only past the
        // bounds may it be refused.)
        CPropertyHandler again;
        std::string same;
        if (again.SetDocument("", document)) {
            if (!again.GetDocument("", &same) || same != document)
                std::abort();
        } else if (CPropertyHandler::CheckDocument(document) != CPropertyHandler::DocumentCheck::OutOfBounds) {
            std::abort();
        }
    }
    std::string properties;
    store.GetProperties("/KZ/P1", &properties);
    std::list<std::string> names;
    store.Enum("/KZ", names);

    // Component-UI documents merged as the daemon merges its components'.
    std::string merged;
    CPropertyHandler::Merge(merged, first);
    CPropertyHandler::Merge(merged, second);
    std::string value;
    CPropertyHandler::GetAttributeFromConfigXML(first, "PortType", &value);
    std::string edited = first;
    CPropertyHandler::DeletePropertyFromConfigXML(&edited, "ConfigurationPath");

    // Model names compared as an update checks them.
    CPropertyHandler::IsValidUpdate(first.c_str(), second.c_str());
    return 0;
}
