// The fake plug-in component used by the daemon's tests and by the tests of
// everything that talks to the daemon. One source is built as several
// plug-ins: a layer (libFakeLayer.so, key FakeLayer) and transports
// (libFakeUsb.so, libFakeNet.so; keys FakeUsb, FakeNet).
//
// Every entry call is appended as one line to the file named by the
// environment variable VELTRA_FAKE_TRACE:
//   "<key> Init" | "<key> Unload"
//   "<key> Open <handle> <name>" | "<key> Close <handle>"
//   "<key> Write <handle> <hex>" | "<key> Ioctl <handle> <code %08x> <hex>"
//   "<key> Event <handle> <code %08x> <hex>"
// Hex is lower case, two digits a byte, without separators.
//
// Answers come from the port's properties, read at call time:
//   <port>/Fake.<key>.OpenResult          number: result of Open
//   <port>/Fake.<key>.WriteResult         number: result of Write
//   <port>/Fake.<key>.Result.<code %08x>  number: result of that ioctl
//                                         (code without the wide bit)
//   <port>/Fake.<key>.Output.<code %08x>  number: 4-byte output of it
// A layer passes what it does not answer to the component below; a
// transport answers 0 and echoes the input as output.
#pragma once

#include <cstdint>

// Test ioctls, answered by transports.
// Input u32 code then payload: the transport raises that event upward from a
// thread of its own and answers when it was delivered.
constexpr uint32_t FAKE_IOCTL_RAISE = 0x4006FF01u;
// Input u32 milliseconds: the call sleeps that long, then answers 0.
constexpr uint32_t FAKE_IOCTL_SLEEP = 0x4006FF02u;
// Input: configuration port name, 0, settings document, 0. The transport
// calls MakePort from a thread of its own; output u32 its result.
constexpr uint32_t FAKE_IOCTL_MAKEPORT = 0x4006FF03u;
