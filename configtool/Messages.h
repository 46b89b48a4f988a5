// The fixed texts the tool shows on screen, one table looked up by number.
#pragma once

#include <string>

// Numbers 0 to 62 are the tool's menu texts; 63 to 65 say why the service
// cannot be reached; 66 to 72 tell the outcome of a change; 73 to 75 say
// what a change is about to touch.
constexpr int kMessageCount = 76;

// A copy of message i; empty for a number outside the table.
std::wstring localizedString(int i);
