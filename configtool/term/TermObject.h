// The object tree of the menu toolkit: named objects with a parent link
// (navigation) and a list of owned children (ownership). The two are kept
// apart: a parent does not own its objects unless they were added with
// addChild, and destroying an object destroys its children only.
#pragma once

#include <list>
#include <map>
#include <string>

class TermObject {
public:
    explicit TermObject(TermObject* parent);
    virtual ~TermObject();
    TermObject(const TermObject&) = delete;
    TermObject& operator=(const TermObject&) = delete;

    virtual bool draw();

    TermObject* parent() const { return m_parent; }
    // Leaves the old parent's children, then records p (without joining its
    // children).
    void setParent(TermObject* p);

    void addChild(TermObject* c);
    void removeChild(TermObject* c);   // not destroyed
    void cleanOutAllChildren();        // forgotten, not destroyed
    const std::list<TermObject*>& children() const { return m_children; }

    const std::wstring& objectName() const { return m_objectName; }
    void setObjectName(std::wstring name) { m_objectName = std::move(name); }

    // This object when it has no parent or no name, else the parent's root.
    TermObject* root();

    // The property's value; empty when it is not set.
    std::wstring property(const std::wstring& key) const;

    std::map<std::wstring, std::wstring> m_properties;

protected:
    std::list<TermObject*> m_children;
    TermObject* m_parent = nullptr;
    std::wstring m_objectName;
};
