/*
 * Holds the tool's English screen texts in one constant table and hands them out by position.
 * Callers know a text just by its number, so the order of the entries is a contract: a new text
 * belongs at the end, together with a higher kMessageCount, and moving one changes what callers
 * show. Several texts are fragments that end in a space and are completed by the caller with a
 * name, a path or a reason. The entries are std::wstring objects built during static
 * initialisation, so lookups belong after that phase, not in another file's static initialisers.
 */
#include "Messages.h"

namespace {

// Filled once at start, never changed.
const std::wstring en_USLookupTable[kMessageCount] = {
    /* 0 */ L"NRPortConfig - A port configuration tool for Veltra/Q+\n\nUsage:\n  NRPortConfig [OPTIONS...]\n\n"
            L"Options:\n  -h, --help                Displays help information (this menu)\n"
            L"  -v, --version             NRPortConfig version\n\n"
            L"Note: The Veltra daemon/service must be started before this tool can be used.\n",
    /* 1 */ L"\nDebug Build Options:\n  --lang <value>            Changes locale of NRPortConfig\n"
            L"                              Potential Options:\n"
            L"                                en_US - English menus (default and fallback)\n"
            L"                                ja_JP - Japanese menus\n"
            L"                                LABEL - String index debug\n"
            L"  -d, --debug               Displays extra XML information\n",
    /* 2 */ L"NRPortConfig SVN Rev: ",
    /* 3 */ L"Invalid argument: ",
    /* 4 */ L"Back",
    /* 5 */ L"Exit",
    /* 6 */ L"Invalid Input: ",
    /* 7 */ L"Could not connect to Veltra",
    /* 8 */ L"Norva Port Configuration Tool",
    /* 9 */ L"Please choose one of the following options:",
    /* 10 */ L"Add new port",
    /* 11 */ L"Configure existing port",
    /* 12 */ L"Delete existing port",
    /* 13 */ L"Add New Port",
    /* 14 */ L"Please choose one of the following device types:",
    /* 15 */ L"KZ-R / KZ-V / QB-R / HV Series Printer, KZ-D700",
    /* 16 */ L"WY-L Series Line Display",
    /* 17 */ L"GRX / KZ-D Series Printer (Except KZ-D700)",
    /* 18 */ L"Communications Type",
    /* 19 */ L"Please choose one of the following port types:",
    /* 20 */ L"Serial Port",
    /* 21 */ L"Parallel Port",
    /* 22 */ L"Ethernet Port",
    /* 23 */ L"USB Port",
    /* 24 */ L"Configure Existing Port",
    /* 25 */ L"Please choose one of the existing ports:",
    /* 26 */ L"Delete Existing Port",
    /* 27 */ L"Please choose one of the existing ports:",
    /* 28 */ L"Serial Port Name",
    /* 29 */ L"Please choose one of the following port names:",
    /* 30 */ L"Baud Rate",
    /* 31 */ L"Please select a baud rate:",
    /* 32 */ L"1200 bps",
    /* 33 */ L"2400 bps",
    /* 34 */ L"4800 bps",
    /* 35 */ L"9600 bps",
    /* 36 */ L"19200 bps",
    /* 37 */ L"38400 bps",
    /* 38 */ L"57600 bps",
    /* 39 */ L"115200 bps",
    /* 40 */ L"Parity",
    /* 41 */ L"Please select a parity type:",
    /* 42 */ L"None",
    /* 43 */ L"Odd",
    /* 44 */ L"Even",
    /* 45 */ L"Stop Bits",
    /* 46 */ L"Please choose the number of stop bits used:",
    /* 47 */ L"1 bit",
    /* 48 */ L"2 or more bits",
    /* 49 */ L"Flow Control",
    /* 50 */ L"Please choose one of the following flow control methods:",
    /* 51 */ L"Hardware",
    /* 52 */ L"Xon/Xoff",
    /* 53 */ L"Parallel Port Name",
    /* 54 */ L"Please choose one of the available parallel ports:",
    /* 55 */ L"Ethernet Port Name",
    /* 56 */ L"Please input an IP address: (ex 192.168.0.10)",
    /* 57 */ L"Save Confirmation",
    /* 58 */ L"Do you want to save the changes you have made (Y or N)",
    /* 59 */ L"USB Port Device",
    /* 60 */ L"Please choose one of the available USB devices:",
    /* 61 */ L"Could not save the requested settings, please check the status of veltrad.",
    /* 62 */ L"Continue (Save)",
    /* 63 */ L"The client library could not be loaded: ",
    /* 64 */ L"The Veltra service (veltrad) is not running.",
    /* 65 */ L"The Veltra service (veltrad) does not accept connections at ",
    /* 66 */ L"Saved port ",
    /* 67 */ L"Deleted port ",
    /* 68 */ L"The service answered ",
    /* 69 */ L"The port is open in an application, or another port depends on it.",
    /* 70 */ L"Another configuration is in progress.",
    /* 71 */ L"The service refused the settings (is the device configured already?).",
    /* 72 */ L"shared with port ",
    /* 73 */ L"The port to delete: ",
    /* 74 */ L"The line's settings also apply to port ",
    /* 75 */ L", which now uses ",
};

} // namespace

// Callers also calculate numbers instead of writing them out: the parity texts are reached as 42
// plus the parity value, so 0, 1 and 2 give None, Odd and Even. Entries 42 to 44 therefore have to
// stay together and in this order.
std::wstring localizedString(int i)
{
    // Valid numbers run from 0 to 75 with the present kMessageCount of 76; both -1 and 76 end
    // here. The check has to come before the indexing, which has no bounds test of its own on a
    // plain array.
    if (i < 0 || i >= kMessageCount)
        return std::wstring();
    // The text comes back by value, so a caller can append to it, as the fragments need, without
    // touching the table.
    return en_USLookupTable[i];
}
