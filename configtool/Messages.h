// The fixed texts the tool shows on screen, one table looked up by number.
#pragma once

#include <string>

// Numbers 0 to 62 are the tool's menu texts; 63 to 65 say why the service
// cannot be reached.
constexpr int kMessageCount = 66;

// A copy of message i; empty for a number outside the table.
std::wstring localizedString(int i);
