// NRPortConfig's start and end: the command line, the run of the menus and
// the version.
#pragma once

#include <map>
#include <string>

// "1.0.2.1 1": the version and the build.
std::wstring VersionText();

// Parses the command line into args. True when the menus are to run; false
// when help, the version or invalid arguments were printed to standard
// output instead (*invalid then tells whether an argument was invalid).
bool processCommandArgs(int argc, char** argv, std::map<std::wstring, std::wstring>& args,
                        bool* invalid = nullptr);

// Runs the menus with the run log already open as standard error; the exit
// status of the run (0 success, 1 failure).
int runModeSelection(std::map<std::wstring, std::wstring>& args);

// Points every one of the descriptors 0 to 2 that is closed at /dev/null, so
// that no file or socket the tool opens later takes their place.
void OpenStandardDescriptors();
