/* libVeltra: the application interface of the Veltra port service.
 *
 * Port names: "pipe:" followed by a port name reaches the service on this
 * machine over its local socket, "tcp:" followed by host[:port]/ and a port
 * name reaches it over TCP (port 2291 when none is given). A port name is
 * class/port, optionally followed by '?' and a lock key, for example
 * "pipe:KZ/WQTPRT001" or "tcp://printhost:2291/KZ/WQTPRT001?till1".
 *
 * Every function returns 0 (PHR_SUCCESS) on success or a result code with
 * bit 31 set. The result, ioctl and event codes and the values their
 * payloads carry come with this header (VeltraCodes.h, installed beside
 * it). Handles are small positive numbers; 0 is never a valid handle. Every
 * function may be called from any thread. Plain C, valid as C++.
 */
#ifndef VELTRA_H
#define VELTRA_H

#include "VeltraCodes.h"

#if defined(__GNUC__)
#define VELTRA_API __attribute__((visibility("default")))
#else
#define VELTRA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An event callback: called on a thread of the library, one call at a time
 * and in arrival order for each (callback, context) pair. data is null and
 * length 0 for an event without payload; the bytes belong to this call only. */
typedef void (*PHI_CALLBACK)(void* context, unsigned int code, void* data, unsigned long length);

/* Connects to the service and opens the named port; *handle receives the new
 * handle, or 0 on any failure. */
VELTRA_API unsigned int Open(const char* portName, void** handle);

/* Closes the port and frees the handle. */
VELTRA_API unsigned int Close(void* handle);

/* Takes the port lock, waiting up to timeoutMs for it; nested calls count. */
VELTRA_API unsigned int Lock(void* handle, unsigned int timeoutMs);

/* Counts one Lock down; the port lock is released at zero. */
VELTRA_API unsigned int Unlock(void* handle);

/* Writes writeLen bytes to the port. When eventCode, timeoutMs, readBuf,
 * readLen and readReturned are all non-zero, then waits up to timeoutMs
 * (0xFFFFFFFF: no limit) for an event with eventCode and copies its data to
 * readBuf; *readReturned receives the full length of that data. */
VELTRA_API unsigned int SendReceive(void* handle, void* writeBuf, unsigned long writeLen,
                                    unsigned long* written, unsigned int eventCode,
                                    unsigned int timeoutMs, void* readBuf, unsigned long readLen,
                                    unsigned long* readReturned);

/* Sends a control code with input bytes; the reply bytes go to out and their
 * full length to *outReturned. */
VELTRA_API unsigned int Ioctl(void* handle, unsigned int code, void* in, unsigned long inLen,
                              void* out, unsigned long outLen, unsigned long* outReturned);

/* Registers (callback, context) for an event code. */
VELTRA_API unsigned int RegisterCallback(void* handle, unsigned int code, PHI_CALLBACK callback,
                                         void* context);

/* Removes one registration; returns once a delivery of it that is running on
 * another thread has finished, so the context may be freed afterwards. */
VELTRA_API unsigned int UnRegisterCallback(void* handle, unsigned int code, PHI_CALLBACK callback,
                                           void* context);

/* The library's version; a null pointer is skipped. */
VELTRA_API void GetVersion(unsigned int* major, unsigned int* minor, unsigned int* revision,
                           unsigned int* build);

#ifdef __cplusplus
}
#endif

#endif /* VELTRA_H */
