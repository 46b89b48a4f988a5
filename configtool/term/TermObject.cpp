/*
 * Links objects into a tree whose parent pointers and child lists are set separately, and deletes
 * the children with their owner.
 */
#include "TermObject.h"

TermObject::TermObject(TermObject* parent) { setParent(parent); }

TermObject::~TermObject()
{
    // Emptied before the deletes, so a child's destructor that calls removeChild() on this object
    // cannot disturb the loop.
    std::list<TermObject*> owned;
    owned.swap(m_children);
    for (TermObject* child : owned)
        delete child;
}

bool TermObject::draw() { return true; }

void TermObject::setParent(TermObject* p)
{
    if (m_parent != nullptr)
        m_parent->removeChild(this);
    m_parent = p;
}

void TermObject::addChild(TermObject* c) { m_children.push_back(c); }

void TermObject::removeChild(TermObject* c) { m_children.remove(c); }

void TermObject::cleanOutAllChildren() { m_children.clear(); }

TermObject* TermObject::root()
{
    if (m_parent == nullptr || m_objectName.empty())
        return this;
    return m_parent->root();
}

std::wstring TermObject::property(const std::wstring& key) const
{
    const auto it = m_properties.find(key);
    return it == m_properties.end() ? std::wstring() : it->second;
}
