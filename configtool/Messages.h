// The fixed texts the tool shows on screen, one table looked up by number.
#pragma once

#include <string>

// Numbers 0 to 62 are the tool's menu texts; 63 to 65 say why the service
// cannot be reached; 66 to 72 tell the outcome of a change.
constexpr int kMessageCount = 73;

// A copy of message i; empty for a number outside the table.
std::wstring localizedString(int i);
