// Helpers for the store tests: a private temporary directory (also the
// VELTRA_ROOT of the test, so that nothing reaches the system's paths), file
// access, and a compact rendering of parsed documents so that expectations
// compare trees, not whitespace.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "Files.h"
#include "PropertyHandler.h"
#include "TempDir.h"

namespace storetest {

inline constexpr auto& ReadText = testsupport::ReadFile;
inline constexpr auto& WriteText = testsupport::WriteFile;
inline constexpr auto& Exists = testsupport::FileExists;

// Names in a directory, sorted.
inline std::vector<std::string> ListDirectory(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Renders an element tree: name(attr=value,...)[children]; levels of the
// store as Name{...} and properties as id:type=value, which keeps store
// expectations short.
inline void Render(pugi::xml_node node, std::string& out, bool storeForm)
{
    bool first = true;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element)
            continue;
        if (!first)
            out += ",";
        first = false;
        const std::string name = child.name();
        if (storeForm && name == "type") {
            out += std::string(child.attribute("value").value()) + "{";
            Render(child, out, storeForm);
            out += "}";
        } else if (storeForm && name == "property") {
            out += std::string(child.attribute("id").value()) + ":" + child.attribute("type").value() + "=" +
                   child.attribute("value").value();
        } else {
            out += name + "(";
            bool firstAttribute = true;
            for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute()) {
                if (!firstAttribute)
                    out += ",";
                firstAttribute = false;
                out += std::string(a.name()) + "=" + a.value();
            }
            out += ")";
            if (child.first_child()) {
                out += "[";
                Render(child, out, storeForm);
                out += "]";
            }
        }
    }
}

// The content of the xmlroot of a document text, or "<bad: reason>".
inline std::string Shape(const std::string& text, bool storeForm = true)
{
    pugi::xml_document document;
    const pugi::xml_parse_result result = document.load_buffer(text.data(), text.size());
    if (!result)
        return std::string("<bad: ") + result.description() + ">";
    pugi::xml_node root = document.document_element();
    if (std::string(root.name()) != "xmlroot")
        return "<bad: root " + std::string(root.name()) + ">";
    std::string out;
    Render(root, out, storeForm);
    return out;
}

// Each test gets its own directory, used as VELTRA_ROOT as well: the log
// client then looks for the log service there and finds none.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("VELTRA_ROOT", m_dir.Path().c_str(), 1);
        m_file = m_dir.Path() + "/test.properties";
    }
    std::string FileShape() const { return Shape(ReadText(m_file)); }
    // Saves a file holding one property; its text.
    std::string StoreOneProperty() const
    {
        {
            CPropertyHandler store(m_file.c_str());
            EXPECT_TRUE(store.Set("/KZ/P1/PortType", "USB"));
        }
        return ReadText(m_file);
    }

    testsupport::CTempDir m_dir{"veltra-store-", testsupport::TempBase()};
    std::string m_file;
};

} // namespace storetest
