/*
 * Holds the XML templates for the configuration UI and builds the two settings fragments from
 * code, since these differ only in their baud rates. The templates nest: options go into a choice,
 * the choice into an add document, and a settings fragment goes in beside the port name. Their
 * "%s" places are filled by position, so adding, removing or reordering one means changing the
 * Substitute call in SerialConfig.cpp that fills it.
 */
#include "SerialDocuments.h"

#include <initializer_list>

namespace KZSerial {

const char* const AddNew_xml = R"(<?xml version="1.0"?>
<xmlroot>
<ui language="en" label="Configure Port Settings"/>
<ui language="ja" label="ポート設定"/>
<choice id="PortType" type="string">
<ui language="en" label="Port Type" tooltip="Communications Type"/>
<ui language="ja" label="ポート種別" tooltip="通信方式"/>
<option value="COM">
<ui language="en" label="COM" tooltip="Serial Port"/>
<ui language="ja" label="COM" tooltip="シリアルポート"/>
%s
</option>
</choice>
</xmlroot>
)";

// The first place takes the standalone part and the second the linked part; swapped, each would
// appear under the other's caption.
const char* const NewAndAvailable_xml = R"(<choice id="AddNewPortType" type="string">
<ui language="en" label="Connection Type"/>
<ui language="ja" label="接続方法"/>
<option value="direct">
<ui label="Standalone Device"/>
%s
</option>
<option value="indirect">
<ui label="Linked Device"/>
%s
</option>
</choice>
)";

// The path filled in here is just the class with its slash, such as "KZ/", because a standalone
// port has no partner to take a port name from.
const char* const AddNewAvailable_xml = R"(<choice id="PortName" type="string">
<ui language="en" label="Port Name" tooltip="Serial Port Name"/>
<ui language="ja" label="ポート名" tooltip="シリアルポート名"/>
%s
</choice>
%s
<property id="ConfigurationPath" type="string" value="%s"/>
)";

const char* const AvailablePort_xml = R"(<option value="%s">
<ui label="%s" tooltip="%s"/>
</option>
)";

// The choice itself is the ConfigurationPath, so picking an option sets the full path of the new
// port.
const char* const AddNewExisting_xml = R"(<choice id="ConfigurationPath" type="string">
<ui language="en" label="Linked Port" tooltip="Existing Port Name"/>
<ui language="ja" label="関連ポート名" tooltip="存在しているポート"/>
%s
</choice>
)";

// The nested PortName property gives the new port its partner's device together with the path,
// which puts both on one line.
const char* const ExistingPort_xml = R"(<option value="%s">
<ui language="en" label="%s" tooltip="Connected via device at %s"/>
<ui language="ja" label="%s" tooltip="%sに繋がっているデバイスに繋ぐ"/>
<property id="PortName" type="string" value="%s"/>
</option>
)";

const char* const ConfigureExisting_xml = R"(<?xml version="1.0"?>
<xmlroot>
<ui language="en" label="Configure Serial Port %s"/>
<ui language="ja" label="シリアルポート%s設定"/>
<property id="PortType" type="string" value="COM"/>
<property id="PortName" type="string" value="%s"/>
%s
<property id="ConfigurationPath" type="string" value="%s"/>
</xmlroot>
)";

namespace {

// An option whose English and Japanese captions are the same.
std::string Option(const std::string& value, const std::string& label, const std::string& inner = "")
{
    // The value and label go into the markup unescaped, so they must not contain XML special
    // characters; the calls below pass plain literals.
    return "<option value=\"" + value + "\">\n<ui language=\"en\" label=\"" + label +
           "\"/>\n<ui language=\"ja\" label=\"" + label + "\"/>\n" + inner + "</option>\n";
}

// The first argument should be one of the listed rates, or the default would have no option to
// match.
std::string Settings(const char* defaultBaud, std::initializer_list<const char*> bauds)
{
    std::string s = std::string("<choice id=\"BaudRate\" type=\"number\" default=\"") + defaultBaud +
                    "\">\n<ui language=\"en\" label=\"Baud Rate\"/>\n<ui language=\"ja\" label=\"通信速度\"/>\n";
    for (const char* b : bauds)
        s += Option(b, b);
    s += "</choice>\n";
    s += R"(<choice id="ByteSize" type="number" default="8">
<ui language="en" label="Byte Size"/>
<ui language="ja" label="バイトサイズ"/>
)" + Option("8", "8 Bits") + "</choice>\n";
    s += R"(<choice id="Parity" type="number" default="0">
<ui language="en" label="Parity"/>
<ui language="ja" label="パリティ"/>
<option value="0">
<ui language="en" label="None"/>
<ui language="ja" label="なし"/>
</option>
<option value="1">
<ui language="en" label="Odd"/>
<ui language="ja" label="奇数"/>
</option>
<option value="2">
<ui language="en" label="Even"/>
<ui language="ja" label="偶数"/>
</option>
</choice>
)";
    // The values are the ones ReadSettings accepts: 0 for one stop bit and 2 for two.
    s += R"(<choice id="StopBits" type="number" default="0">
<ui language="en" label="Stop Bits"/>
<ui language="ja" label="ストップビット"/>
)" + Option("0", "1 bit") + Option("2", "2 or more bits") + "</choice>\n";
    // Each flow control option carries the PowerValues that belong to it, the same strings that
    // MatchPowerValues writes.
    s += R"(<choice id="FlowControl" type="number" default="2">
<ui language="en" label="Flow Control"/>
<ui language="ja" label="フロー制御"/>
)" + Option("2", "Hardware", "<property id=\"PowerValues\" type=\"string\" value=\"ON - OFF/OFFLINE\"/>\n") +
         Option("1", "Xon/Xoff", "<property id=\"PowerValues\" type=\"string\" value=\"ON - OFFLINE\"/>\n") +
         "</choice>\n";
    s += R"(<range id="Timeout" type="number" default="10" min="1" max="65536">
<ui language="en" label="Timeout" tooltip="Timeout Value."/>
<ui language="ja" label="タイムアウト" tooltip="タイムアウト値"/>
</range>
)";
    return s;
}

} // namespace

// Both strings are built during static initialisation, so static initialisers in other source
// files must not rely on them.
const std::string Settings_xml =
    Settings("38400", {"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"});
const std::string SettingsJX_xml = Settings("9600", {"9600", "19200"});

} // namespace KZSerial
