// The settings document of the command parser (UTF-8, CR LF lines).
#include "Parser.h"

namespace KZCommandParser {

namespace {

// The id matches the key that ReadWaitFlag reads, and the option values 0 and 1 become false and
// true in GetBoolean; with another id the user's choice would go unread. The default of 1 agrees
// with the true that ReadWaitFlag passes for a missing setting, so the two must change together.
const char ConfigUI_xml[] =
    "<?xml version=\"1.0\"?>\r\n"
    "<xmlroot>\r\n"
    "\t<choice id=\"Parse.WaitInsertion\" type=\"number\" default=\"1\">\r\n"
    "\t\t<ui language=\"en\" label=\"Operation Wait\" tooltip=\"Indicates whether to continue/stop the data transmission for the commands requiring device operations (example: slip insertion).&#13;&#10;-Continue: Does not stop the data transmission. If without any operation performed and the transmission continues, buffer overflow may occur.&#13;&#10;-Wait for Completion: Stops the transmission until the operation is complete.\"/>\r\n"
    "\t\t<ui language=\"ja\" label=\"動作待ち\" tooltip=\"デバイスの操作が必要なコマンド（例：スリップ挿入）について、操作が終わるまでデーター送信を中断するか&#13;&#10;- 待たずに続行：データー送信を中断しません。操作を行わずにデーター送信を続けると、バッファーフルが発生します。&#13;&#10;- 終了を待つ：操作が終わるまでデーター送信を中断します。\"/>\r\n"
    "\t\t<option value=\"0\">\r\n"
    "\t\t\t<ui language=\"en\" label=\"Continue\"/>\r\n"
    "\t\t\t<ui language=\"ja\" label=\"待たずに続行\"/>\r\n"
    "\t\t</option>\r\n"
    "\t\t<option value=\"1\">\r\n"
    "\t\t\t<ui language=\"en\" label=\"Wait Completion\"/>\r\n"
    "\t\t\t<ui language=\"ja\" label=\"終了を待つ\"/>\r\n"
    "\t\t</option>\r\n"
    "\t</choice>\r\n"
    "</xmlroot>\r\n";

} // namespace

// The resource number is ignored: whichever is asked for, the same document comes back.
CData CParser::GetResource(uint32_t)
{
    try {
        // sizeof counts the terminating zero byte, so the data is one byte longer than the text.
        return CData(ConfigUI_xml, sizeof ConfigUI_xml);
    } catch (...) {
        return CData();
    }
}

} // namespace KZCommandParser
