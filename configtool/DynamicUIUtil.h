// The component-UI documents the service serves (xmlroot, ui, choice,
// option, range, value, property) read into objects: one class per element
// kind with the attributes the tool honours, the text of the wanted language
// and a current value.
//
// A document position is a pugi::xml_node; passing it by value gives each
// reader its own position. The document node itself stands for a freshly
// loaded document without a current element.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <pugixml.hpp>

class CGUIText {
public:
    std::string m_tooltip;
    std::string m_label;
    std::string m_language;
};

class CGUIConfig {
public:
    virtual ~CGUIConfig() = default;
    CGUIText m_text;   // the chosen text
    std::string m_id;
    std::string m_type;
};

// An option of a choice. Options are held by value in their choice; the
// objects nested in an option are owned by the copy the choice holds and
// freed by vGUIObjListCleanup (a copy made elsewhere only shares them).
class COption : public CGUIConfig {
public:
    std::list<CGUIConfig*> m_objects;
    std::string m_value;
};

class CChoice : public CGUIConfig {
public:
    std::string m_default;
    std::string m_value;   // current value
    std::list<COption> m_options;
};

class CRange : public CGUIConfig {
public:
    uint64_t m_min = 0;
    uint64_t m_max = 4294967295u;
    uint64_t m_default = 0;
    uint64_t m_value = 0;  // current value
    uint64_t m_step = 1;
};

class CValue : public CGUIConfig {
public:
    std::string m_default;
    std::string m_validate;  // kept, not applied
    std::string m_value;     // current value
};

class CProperty : public CGUIConfig {
public:
    std::string m_value;
    std::string m_valueType;  // "number", "string" or "binary"
};

class CXMLProperty {
public:
    std::string m_type;
    std::string m_value;
};

// What a reading is made with: the wanted language, and stored values by id
// that decide the current values.
class CGUISettings {
public:
    std::string m_language;
    std::map<std::string, CXMLProperty> m_properties;
};

// Reads the element at doc (every top-level element when doc is the document
// itself) into objects, in document order, a parent before its children.
// True when it was read completely; one bad element anywhere fails the whole
// reading, and what was read so far stays in the list for the caller to
// clean up.
bool bBuildGUIObjList(pugi::xml_node doc, CGUISettings& settings, std::list<CGUIConfig*>& objects);
bool bXMLRootTagHandler(pugi::xml_node doc, CGUISettings& settings, CGUIConfig& root,
                        std::list<CGUIConfig*>& objects);
bool bChoiceTagHandler(pugi::xml_node doc, CGUISettings& settings, CChoice& choice);
bool bRangeTagHandler(pugi::xml_node doc, CGUISettings& settings, CRange& range);
// The object's text: the first of texts in the settings' language, else the
// first; unchanged when there is none.
void vSetUILanguage(CGUIConfig& object, CGUISettings& settings, std::vector<CGUIText>& texts);
// Destroys every object of the list, and first the objects nested in the
// options of its choices (at any depth); the list is left empty.
void vGUIObjListCleanup(std::list<CGUIConfig*>& objects);
// Not empty, and decimal digits only.
bool bIsNumeric(const std::string& text);
