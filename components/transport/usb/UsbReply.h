// The replies of a printer to the identity queries of plug-and-play.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Data.h"

namespace KZUSB {

enum class ReplyResult {
    Incomplete,  // more bytes are needed (or nothing the query looks for came)
    Identified,  // the device id byte arrived (and the model name, if any)
    BootKey,     // the device is in boot mode and gave its key
};

// The online query's reply, parsed from its start: 4-byte status blocks,
// the boot key after "1" (complete only with its terminating zero), the
// model name after "7MC" or "_", the device id byte.
ReplyResult ParseOnlineReply(const std::vector<uint8_t>& reply, std::string* name, uint8_t* id, CData* bootKey);
// The offline query's reply: the id byte after "7L1", the model name after
// "7MC".
ReplyResult ParseOfflineReply(const std::vector<uint8_t>& reply, std::string* name, uint8_t* id);

// Whether a boot key (a printer in boot mode gives its serial number) is the
// serial number that ends a device name as stored
// ("USB#VID_0X<vendor>##PID_0X<product><serial>"), letter case aside.
bool BootKeyNamesDevice(const CData& key, const std::string& stored);

} // namespace KZUSB
