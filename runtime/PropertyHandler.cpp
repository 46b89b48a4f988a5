// Placeholder until the store lands.
#include "PropertyHandler.h"

#include <pugixml.hpp>

CPropertyHandler::CPropertyHandler(const char* file) : m_fileName(file ? file : ""), m_document(new pugi::xml_document) {}
CPropertyHandler::CPropertyHandler() : m_document(new pugi::xml_document) {}
CPropertyHandler::~CPropertyHandler() = default;
