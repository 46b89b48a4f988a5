// The component-UI documents of the Ethernet transport: the add-port
// document (for the class KZ) and the configure document of a port, whose
// "%s" takes the port's path. Exported as byte arrays with their lengths
// (no terminating zero counted), lines ending in CR LF.
#include "EthernetDocuments.h"

// The printer address and the seven timing ranges, the same in both
// documents.
#define PORT_NAME_VALUE \
    "<value id=\"PortName\" default=\"192.168.192.168\" validate=\"!(0.0.0.0)!(255.255.255.255)((25[0-5])|(2[0-4][0-9])|(1[0-9][0-9])|([1-9][0-9])|[0-9])\\.((25[0-5])|(2[0-4][0-9])|(1[0-9][0-9])|([1-9][0-9])|[0-9])\\.((25[0-5])|(2[0-4][0-9])|(1[0-9][0-9])|([1-9][0-9])|[0-9])\\.((25[0-5])|(2[0-4][0-9])|(1[0-9][0-9])|([1-9][0-9])|[0-9])\">\r\n" \
    "<ui language=\"en\" label=\"Port Name\" tooltip=\"Input IP Address for device\"/>\r\n" \
    "<ui language=\"ja\" label=\"ポート名\" tooltip=\"デバイスのIPアドレスを入力します\"/>\r\n" \
    "</value>\r\n"

// The text is built from adjacent string literals, and the trailing backslashes join the lines
// into one, so a // comment placed between them would swallow the rest of the macro. Four ranges
// are in seconds and three are counts; all allow 1 to 65536, and the upper end is one more than 16
// bits can hold. No "%s" may appear here: the configure document places this text before its own
// placeholder, and a filler working in order would put the path here instead.
#define PORT_RANGES \
    "<range id=\"ZOLP Timeout\" type=\"number\" default=\"3\" min=\"1\" max=\"65536\">\r\n" \
    "<ui language=\"en\" label=\"ZOLP Timeout\" tooltip=\"ZOLP Reply Timeout in seconds.\"/>\r\n" \
    "<ui language=\"ja\" label=\"ZOLPタイムアウト\" tooltip=\"ZOLP応答タイムアウト時間(秒単位)\"/>\r\n" \
    "</range>\r\n" \
    "<range id=\"ZOLP Time Interval\" type=\"number\" default=\"3\" min=\"1\" max=\"65536\">\r\n" \
    "<ui language=\"en\" label=\"ZOLP Time Interval\" tooltip=\"ZOLP Polling Interval in seconds.\"/>\r\n" \
    "<ui language=\"ja\" label=\"ZOLP通信間隔\" tooltip=\"ZOLPポーリング間隔(秒単位)\"/>\r\n" \
    "</range>\r\n" \
    "<range id=\"Ping Interval\" type=\"number\" default=\"1\" min=\"1\" max=\"65536\">\r\n" \
    "<ui language=\"en\" label=\"Ping Interval\" tooltip=\"Ping Interval in seconds.\"/>\r\n" \
    "<ui language=\"ja\" label=\"Ping通信間隔\" tooltip=\"Ping通信間隔(秒単位)\"/>\r\n" \
    "</range>\r\n" \
    "<range id=\"Ping Timeout\" type=\"number\" default=\"1\" min=\"1\" max=\"65536\">\r\n" \
    "<ui language=\"en\" label=\"Ping Timeout\" tooltip=\"Ping Timeout in seconds.\"/>\r\n" \
    "<ui language=\"ja\" label=\"Pingタイムアウト\" tooltip=\"Pingタイムアウト時間(秒単位)\"/>\r\n" \
    "</range>\r\n" \
    "<range id=\"Ping Retry Count\" type=\"number\" default=\"3\" min=\"1\" max=\"65536\">\r\n" \
    "<ui language=\"en\" label=\"Ping Retry Count\" tooltip=\"Ping Retry Count.\"/>\r\n" \
    "<ui language=\"ja\" label=\"Pingリトライ回数\" tooltip=\"Pingリトライ回数\"/>\r\n" \
    "</range>\r\n" \
    "<range id=\"Wireless Power OFF Count\" type=\"number\" default=\"1\" min=\"1\" max=\"65536\">\r\n" \
    "<ui language=\"en\" label=\"Wireless Power OFF Count\" tooltip=\"Wireless Power OFF Count.\"/>\r\n" \
    "<ui language=\"ja\" label=\"ワイヤレス電源OFF回数\" tooltip=\"ワイヤレス電源OFF回数\"/>\r\n" \
    "</range>\r\n" \
    "<range id=\"Wireless Offline Count\" type=\"number\" default=\"3\" min=\"1\" max=\"65536\">\r\n" \
    "<ui language=\"en\" label=\"Wireless Offline Count\" tooltip=\"Wireless Offline Count.\"/>\r\n" \
    "<ui language=\"ja\" label=\"ワイヤレスOffline回数\" tooltip=\"ワイヤレスOffline回数\"/>\r\n" \
    "</range>\r\n"

// Constants at namespace scope are local to their file by default in C++; the extern "C" form
// gives these external linkage and unmangled names, and the attribute keeps them visible when a
// library is built with hidden symbols.
#define VELTRA_DATA_EXPORT extern "C" __attribute__((visibility("default")))

// Address and ranges both sit inside the single NET option here. ConfigurationPath is the fixed
// class KZ, as a port still to be added has no path. The Japanese labels must reach the array as
// UTF-8 to agree with the XML declaration.
VELTRA_DATA_EXPORT const char EthernetAddConfig_xml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<xmlroot>\r\n"
    "  <ui language=\"en\" label=\"Configure Port Settings\"/>\r\n"
    "  <ui language=\"ja\" label=\"ポート設定\"/>\r\n"
    "  <choice id=\"PortType\" type=\"string\">\r\n"
    "    <ui language=\"en\" label=\"Port Type\" tooltip=\"Communications Type\"/>\r\n"
    "    <ui language=\"ja\" label=\"ポート種別\" tooltip=\"通信方式\"/>\r\n"
    "    <option value=\"NET\">\r\n"
    "      <ui language=\"en\" label=\"NET\" tooltip=\"Ethernet Port\"/>\r\n"
    "      <ui language=\"ja\" label=\"NET\" tooltip=\"イーサネットポート\"/>\r\n"
    PORT_NAME_VALUE
    PORT_RANGES
    "      <property id=\"ConfigurationPath\" type=\"string\" value=\"KZ\"/>\r\n"
    "    </option>\r\n"
    "  </choice>\r\n"
    "</xmlroot>\r\n";
// Taken here because only this file sees the array's size; the header declares it without one. For
// a text such as "ab\r\n" sizeof gives 5 and the length is 4.
VELTRA_DATA_EXPORT const uint32_t EthernetAddConfig_xml_len = sizeof(EthernetAddConfig_xml) - 1;

// The ranges follow the option instead of lying in it, and PortType is a fixed property because
// there is no choice to make. The path lands inside a quoted attribute, so a quote, ampersand or
// less-than sign in it has to be an entity by then.
VELTRA_DATA_EXPORT const char EthernetModConfig_xml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<xmlroot>\r\n"
    "  <ui language=\"en\" label=\"Configure Network Printer NET\"/>\r\n"
    "  <ui language=\"ja\" label=\"ネットワークポート設定\"/>\r\n"
    "  <option value=\"NET\">\r\n"
    PORT_NAME_VALUE
    "  </option>\r\n"
    PORT_RANGES
    "  <property id=\"PortType\" type=\"string\" value=\"NET\"/>\r\n"
    "  <property id=\"ConfigurationPath\" type=\"string\" value=\"%s\"/>\r\n"
    "</xmlroot>\r\n";
// This measures the template, including the two characters of "%s". With a path of 8 characters
// put in, the document is 6 longer than this.
VELTRA_DATA_EXPORT const uint32_t EthernetModConfig_xml_len = sizeof(EthernetModConfig_xml) - 1;
