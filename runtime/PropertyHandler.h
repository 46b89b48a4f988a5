// XML property store: typed properties in nested levels, addressed by
// slash-separated paths, saved to its file on every change. Also the static
// helpers that merge component-UI documents and compare model names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "Data.h"
#include "Lock.h"

namespace pugi {
class xml_document;
class xml_node;
} // namespace pugi

// Every operation on a store takes its lock, so threads may share one store;
// reads run side by side, also beside a change until it is saved.
// Each change saves the file before it returns; its result includes the save,
// and a change that cannot be saved is not kept.
class CPropertyHandler {
public:
    // Loads the file. A file that does not parse is kept aside under another
    // name (and logged) before the store starts empty; one that exists but
    // cannot be read stays in place, and the store then refuses to save.
    explicit CPropertyHandler(const char* file);
    // In-memory store holding an empty xmlroot; never saves.
    CPropertyHandler();
    ~CPropertyHandler();
    CPropertyHandler(const CPropertyHandler&) = delete;
    CPropertyHandler& operator=(const CPropertyHandler&) = delete;

    bool Get(std::string path, std::string* value);
    bool Get(std::string path, unsigned* value);
    bool Get(std::string path, CData& value);
    bool Get(std::string path, std::string type, std::string* value);

    bool Set(std::string path, const char* value);
    bool Set(std::string path, std::string value);
    bool Set(std::string path, unsigned value);
    bool Set(std::string path, CData value);
    bool Set(std::string path, std::string type, std::string value);

    bool Delete(std::string path);
    bool Enum(std::string path, std::list<std::string>& names);
    bool GetProperties(std::string path, std::string* out);
    bool GetDocument(std::string path, std::string* out);
    // Both take documents as CheckDocument judges them, and keep of them
    // only levels and properties.
    bool SetDocument(std::string path, std::string document);
    bool SetProperties(std::string document);

    // Bounds of a document the store takes: far above any settings or level
    // document that the components and the configuration tool write (tens
    // of properties, three levels deep), low enough that one document costs
    // little time and memory.
    static constexpr size_t kDocumentBytes = size_t(16) << 20;
    static constexpr unsigned kDocumentDepth = 32;  // elements nested below xmlroot
    static constexpr size_t kDocumentElements = size_t(1) << 18;
    enum class DocumentCheck {
        Good,
        Malformed,    // not XML, or its root is not one xmlroot
        OutOfBounds,  // past one of the bounds above
        RepeatedId,   // two properties of one level share an id
    };
    // Judges a document before SetDocument or SetProperties take it; they
    // refuse whatever is not Good.
    static DocumentCheck CheckDocument(const std::string& document);

    // The parts of a path: cut at every '/', empty parts dropped, so
    // leading, trailing and doubled slashes do not matter. Inline, so that
    // port names (protocol/PortName.h) follow the same rule in programs
    // that carry no store.
    static std::list<std::string> Split(const std::string& path)
    {
        std::list<std::string> parts;
        size_t start = 0;
        while (start <= path.size()) {
            size_t end = path.find('/', start);
            if (end == std::string::npos)
                end = path.size();
            if (end > start)
                parts.push_back(path.substr(start, end - start));
            start = end + 1;
        }
        return parts;
    }

    // Writes the document to the file (a new file renamed over the old one).
    bool Save();

    // Document helpers.
    static bool Merge(std::string& target, std::string source);
    // Merges the children of the source element into those of the target.
    static void MergeXMLs(pugi::xml_node target, pugi::xml_node source);
    // target is the level of the target document, source the current element
    // of the source document.
    static bool Match(const char* element, const char* key, pugi::xml_node target,
                      pugi::xml_node source);
    static bool GetAttributeFromConfigXML(std::string document, std::string id, std::string* value);
    static bool DeletePropertyFromConfigXML(std::string* document, std::string id);

    // Model-series matching.
    static bool IsValidUpdate(const char* first, const char* second);
    static uint32_t GetInteger(const char*& text);
    static uint32_t GetRomanNumeral(const char*& text);

    struct XMLElement {
        const char* element;
        const char* key;
    };
    static constexpr XMLElement XMLElementTable[6] = {
        {"ui", "language"},   {"property", "id"}, {"choice", "id"},
        {"option", "value"},  {"range", "id"},    {"value", "id"},
    };

private:
    void Load();
    void KeepAside(const char* reason);
    // Applies change to a copy of the document and saves the copy, which
    // then takes the document's place; on failure of either nothing changes.
    bool Change(const std::function<bool(pugi::xml_document& next)>& change);
    bool SaveDocument(const pugi::xml_document& document);
    pugi::xml_node Home() const;

    std::string m_fileName;
    std::unique_ptr<pugi::xml_document> m_document;
    // Set when a file could not be read, or a bad one not moved aside:
    // saving would destroy it.
    bool m_saveRefused = false;
    // Readers share it; a change holds it alone only to put its saved copy
    // in the document's place.
    mutable CSharedLock m_lock = VELTRA_SHARED_LOCK_INIT;
    // Held by a change from its copy to its save: one at a time.
    CLock m_changeLock;
};
