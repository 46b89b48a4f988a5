// Small pieces every transport's port class uses on ioctl payloads: 4-byte
// values, and the raw device ioctl passed through to the device file.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ConnectionManager.h"
#include "Data.h"
#include "Log.h"
#include "PHCodes.h"

namespace TransportFramework {

using ComponentFramework::HandleNumber;

// The first four bytes of a payload (the caller checks its length).
inline uint32_t U32(const CData& data)
{
    uint32_t v = 0;
    std::memcpy(&v, data.GetBuffer(), sizeof(v));
    return v;
}

inline CData FromU32(uint32_t v) { return CData(&v, sizeof(v)); }

// PH_PORT_IOCTL: `in` holds a u32 request followed by its argument bytes.
// The argument is copied into a zeroed buffer of at least 4096 bytes, never
// handed to the kernel where it lies (the caller's buffer is shared and must
// not change); call(request, argument) makes the request on the device file
// and answers like ioctl. `usable` tells whether the device file is open.
template <class Call>
uint32_t PassDeviceIoctl(void* handle, const CData& in, CData* out, bool usable, Call call)
{
    const int h = HandleNumber(handle);
    if (in.GetLength() < 4) {
        Log(2, in.GetBuffer(), in.GetLength(), "-- IoCtl(%d, PH_PORT_IOCTL) <PHR_INVALID_PARAMETER> : Invalid Input Data.", h);
        return PHR_INVALID_PARAMETER;
    }
    if (!usable) {
        Log(2, in.GetBuffer(), in.GetLength(), "-- IoCtl(%d, PH_PORT_IOCTL) <PHR_PORT_POWER_OFF>", h);
        return PHR_PORT_POWER_OFF;
    }
    const unsigned long request = U32(in);
    const size_t length = in.GetLength() - 4;
    std::vector<unsigned char> argument(std::max<size_t>(length, 4096), 0);
    if (length > 0)
        std::memcpy(argument.data(), in.GetBuffer() + 4, length);
    if (call(request, static_cast<void*>(argument.data())) == -1) {
        Log(2, in.GetBuffer(), in.GetLength(), "-- IoCtl(%d, PH_PORT_IOCTL) <PHR_PORT_IO_ERROR> (%d)", h, errno);
        return PHR_PORT_IO_ERROR;
    }
    if (out != nullptr)
        *out = CData(argument.data(), length);
    Log(2, in.GetBuffer(), in.GetLength(), "-- IoCtl(%d, PH_PORT_IOCTL) <PHR_SUCCESS>", h);
    return PHR_SUCCESS;
}

} // namespace TransportFramework
