/*
 * Turns an XML tree into a list of GUI objects and gives them their current values and texts.
 * bBuildGUIObjList picks the reader by element name; an option inside a choice holds a list of its
 * own, filled by the same function, so the readers call each other down the tree. The settings
 * supply stored values and the language and are only read. The lists own their objects as plain
 * pointers, also after a failure, so the caller must pass its list to vGUIObjListCleanup in either
 * case.
 */
#include "DynamicUIUtil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool Named(pugi::xml_node node, const char* name) { return std::strcmp(node.name(), name) == 0; }

// One ui element's text; false when it has no label.
bool ReadText(pugi::xml_node ui, std::vector<CGUIText>& texts)
{
    CGUIText text;
    // pugixml gives an empty string for an attribute that is absent, so an absent and an empty
    // label both fail.
    text.m_label = ui.attribute("label").value();
    if (text.m_label.empty())
        return false;
    text.m_tooltip = ui.attribute("tooltip").value();
    text.m_language = ui.attribute("language").value();
    texts.push_back(text);
    return true;
}

// The stored value for id, or null.
const std::string* Stored(CGUISettings& settings, const std::string& id)
{
    // The pointer leads into the map, so it holds only as long as that entry does.
    const auto it = settings.m_properties.find(id);
    return it == settings.m_properties.end() ? nullptr : &it->second.m_value;
}

// A decimal attribute made of digits only and within 64 bits.
bool ReadNumber(pugi::xml_node node, const char* name, uint64_t* value)
{
    const pugi::xml_attribute attribute = node.attribute(name);
    // Checked first because strtoull would also take blanks and a sign. On false *value is
    // untouched, so the caller keeps what it had.
    if (!attribute || !bIsNumeric(attribute.value()))
        return false;
    // strtoull sets errno on overflow, for example for 18446744073709551616, but does not reset it
    // on success.
    errno = 0;
    const unsigned long long n = std::strtoull(attribute.value(), nullptr, 10);
    if (errno == ERANGE)
        return false;
    *value = n;
    return true;
}

// Texts from the ui children; any other child fails the element.
bool ReadTextsOnly(pugi::xml_node node, std::vector<CGUIText>& texts)
{
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element)
            continue;
        if (!Named(child, "ui") || !ReadText(child, texts))
            return false;
    }
    return true;
}

// Texts from the ui children; every other child element read into objects.
bool ReadTextsAndObjects(pugi::xml_node node, CGUISettings& settings, std::vector<CGUIText>& texts,
                         std::list<CGUIConfig*>& objects)
{
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element)
            continue;
        const bool ok = Named(child, "ui") ? ReadText(child, texts) : bBuildGUIObjList(child, settings, objects);
        if (!ok)
            return false;
    }
    return true;
}

bool ReadOption(pugi::xml_node node, CGUISettings& settings, COption& option)
{
    const pugi::xml_attribute value = node.attribute("value");
    if (!value || *value.value() == '\0')
        return false;
    option.m_value = value.value();
    std::vector<CGUIText> texts;
    if (!ReadTextsAndObjects(node, settings, texts, option.m_objects))
        return false;
    vSetUILanguage(option, settings, texts);
    return true;
}

bool ReadValue(pugi::xml_node node, CGUISettings& settings, CValue& value)
{
    if (!node.attribute("id"))
        return false;
    value.m_id = node.attribute("id").value();
    value.m_default = node.attribute("default").value();
    value.m_validate = node.attribute("validate").value();
    std::vector<CGUIText> texts;
    if (!ReadTextsOnly(node, texts))
        return false;
    // The test is for presence: a stored empty string replaces the default.
    const std::string* stored = Stored(settings, value.m_id);
    value.m_value = stored != nullptr ? *stored : value.m_default;
    vSetUILanguage(value, settings, texts);
    return true;
}

bool ReadProperty(pugi::xml_node node, CProperty& property)
{
    const pugi::xml_attribute id = node.attribute("id");
    const pugi::xml_attribute type = node.attribute("type");
    if (!id || !type)
        return false;
    property.m_id = id.value();
    property.m_valueType = type.value();
    const pugi::xml_attribute value = node.attribute("value");
    property.m_value = value.value();
    // A number needs some text, whatever it is; a string needs the attribute, which may be empty;
    // binary needs neither, and another type fails.
    if (property.m_valueType == "number")
        return !property.m_value.empty();
    if (property.m_valueType == "string")
        return static_cast<bool>(value);
    return property.m_valueType == "binary";
}

} // namespace

bool bIsNumeric(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

void vSetUILanguage(CGUIConfig& object, CGUISettings& settings, std::vector<CGUIText>& texts)
{
    if (texts.empty())
        return;
    if (!settings.m_language.empty()) {
        for (const CGUIText& text : texts) {
            if (text.m_language == settings.m_language) {
                object.m_text = text;
                return;
            }
        }
    }
    // No language set, or none that matches: the first text in the document serves.
    object.m_text = texts.front();
}

// Adds the objects for doc to objects and returns false at the first element that cannot be read.
// An object is put in the list even when its reader fails, so it is not lost. Elements with
// unknown names are looked through for known ones.
bool bBuildGUIObjList(pugi::xml_node doc, CGUISettings& settings, std::list<CGUIConfig*>& objects)
{
    if (doc.type() == pugi::node_element) {
        if (Named(doc, "choice")) {
            auto* choice = new CChoice;
            const bool ok = bChoiceTagHandler(doc, settings, *choice);
            objects.push_back(choice);
            return ok;
        }
        if (Named(doc, "range")) {
            auto* range = new CRange;
            objects.push_back(range);
            return bRangeTagHandler(doc, settings, *range);
        }
        if (Named(doc, "value")) {
            auto* value = new CValue;
            objects.push_back(value);
            return ReadValue(doc, settings, *value);
        }
        if (Named(doc, "xmlroot")) {
            auto* root = new CGUIConfig;
            objects.push_back(root);
            // The root is only an entry ahead of its children: they follow it in the same list and
            // are not nested below it.
            return bXMLRootTagHandler(doc, settings, *root, objects);
        }
        if (Named(doc, "property")) {
            auto* property = new CProperty;
            objects.push_back(property);
            return ReadProperty(doc, *property);
        }
    }
    // Any other element, or no current element: its child elements in turn.
    bool result = false;
    // An element of unknown name without child elements counts as a failure, since result is then
    // still false.
    for (pugi::xml_node child = doc.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element)
            continue;
        result = bBuildGUIObjList(child, settings, objects);
        if (!result)
            break;
    }
    return result;
}

bool bXMLRootTagHandler(pugi::xml_node doc, CGUISettings& settings, CGUIConfig& root,
                        std::list<CGUIConfig*>& objects)
{
    root.m_id = "xmlroot";
    std::vector<CGUIText> texts;
    if (!ReadTextsAndObjects(doc, settings, texts, objects))
        return false;
    vSetUILanguage(root, settings, texts);
    return true;
}

bool bChoiceTagHandler(pugi::xml_node doc, CGUISettings& settings, CChoice& choice)
{
    if (!doc.attribute("id"))
        return false;
    choice.m_id = doc.attribute("id").value();
    choice.m_type = doc.attribute("type").value();
    choice.m_default = doc.attribute("default").value();
    std::vector<CGUIText> texts;
    for (pugi::xml_node child = doc.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element)
            continue;
        if (Named(child, "ui")) {
            if (!ReadText(child, texts))
                return false;
        } else if (Named(child, "option")) {
            COption option;
            if (!ReadOption(child, settings, option)) {
                // Not kept: what was read inside it goes at once.
                vGUIObjListCleanup(option.m_objects);
                return false;
            }
            // Moved, so that the nested objects pass to the choice and have one owner.
            choice.m_options.push_back(std::move(option));
        } else {
            return false;
        }
    }
    // A stored value counts only if an option offers it. With options a and b, default b and
    // stored c, the value is b; without a default it is a.
    const std::string* stored = Stored(settings, choice.m_id);
    bool storedOffered = false;
    if (stored != nullptr)
        for (const COption& option : choice.m_options)
            storedOffered = storedOffered || option.m_value == *stored;
    if (storedOffered)
        choice.m_value = *stored;
    else if (!choice.m_default.empty())
        choice.m_value = choice.m_default;
    else if (!choice.m_options.empty())
        choice.m_value = choice.m_options.front().m_value;
    vSetUILanguage(choice, settings, texts);
    return true;
}

bool bRangeTagHandler(pugi::xml_node doc, CGUISettings& settings, CRange& range)
{
    if (!doc.attribute("id"))
        return false;
    range.m_id = doc.attribute("id").value();
    // A limit that is absent or not a number leaves the value CRange starts with.
    ReadNumber(doc, "min", &range.m_min);
    ReadNumber(doc, "max", &range.m_max);
    // min has to be read before this, as it replaces an absent default.
    if (!ReadNumber(doc, "default", &range.m_default))
        range.m_default = range.m_min;
    ReadNumber(doc, "step", &range.m_step);
    std::vector<CGUIText> texts;
    if (!ReadTextsOnly(doc, texts))
        return false;
    const std::string* stored = Stored(settings, range.m_id);
    // Base 0 takes stored values in more forms than the attributes: 0x10 is 16 and 010 is 8.
    range.m_value = stored != nullptr ? std::strtoull(stored->c_str(), nullptr, 0) : range.m_default;
    vSetUILanguage(range, settings, texts);
    return true;
}

void vGUIObjListCleanup(std::list<CGUIConfig*>& objects)
{
    for (CGUIConfig* object : objects) {
        // The objects below a choice are deleted first, because its options hold the only lists
        // that lead to them.
        if (auto* choice = dynamic_cast<CChoice*>(object))
            for (COption& option : choice->m_options)
                vGUIObjListCleanup(option.m_objects);
        delete object;
    }
    // Empty afterwards, so no deleted object can be reached through the list and a second call
    // does nothing.
    objects.clear();
}
