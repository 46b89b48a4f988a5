/* A stand-in for libVeltra with the five functions the configuration tool
 * binds, for the cases the real library and service cannot be made to show.
 * Every call is appended as one line to the file FAKE_VELTRA_JOURNAL; Ioctl
 * answers with the bytes of the file FAKE_VELTRA_REPLY by the library's
 * rule: what fits is copied, the full length is reported, and a reply that
 * does not fit turns success into PHR_INSUFFICIENT_RESOURCES. With
 * FAKE_VELTRA_REPLIES (a directory) set instead, the reply is the file named
 * by the code in hex, "-" and the input text with '/' as '_' (or by the code
 * alone), and a request without such a file fails with
 * PHR_INVALID_CONFIGURATION; the settings documents of changes are
 * journalled whole. Built once more without Lock (FAKE_VELTRA_NO_LOCK). */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Veltra.h"

static uintptr_t g_lastHandle;

static void Journal(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void Journal(const char* format, ...)
{
    const char* path = getenv("FAKE_VELTRA_JOURNAL");
    FILE* f = path ? fopen(path, "a") : NULL;
    if (f == NULL)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(f, format, args);
    va_end(args);
    fputc('\n', f);
    fclose(f);
}

unsigned int Open(const char* portName, void** handle)
{
    *handle = (void*)++g_lastHandle;
    Journal("Open %s -> %lu", portName, (unsigned long)g_lastHandle);
    return PHR_SUCCESS;
}

unsigned int Close(void* handle)
{
    Journal("Close %lu", (unsigned long)(uintptr_t)handle);
    return PHR_SUCCESS;
}

#ifndef FAKE_VELTRA_NO_LOCK
unsigned int Lock(void* handle, unsigned int timeoutMs)
{
    Journal("Lock %lu %u", (unsigned long)(uintptr_t)handle, timeoutMs);
    return PHR_SUCCESS;
}
#endif

unsigned int Unlock(void* handle)
{
    Journal("Unlock %lu", (unsigned long)(uintptr_t)handle);
    return PHR_SUCCESS;
}

unsigned int Ioctl(void* handle, unsigned int code, void* in, unsigned long inLen, void* out, unsigned long outLen,
                   unsigned long* outReturned)
{
    Journal("Ioctl %lu %08x %lu %lu %.64s", (unsigned long)(uintptr_t)handle, code, inLen, outLen,
            in ? (const char*)in : "");
    static char reply[1 << 16];
    size_t length = 0;
    const char* path = getenv("FAKE_VELTRA_REPLY");
    const char* replies = getenv("FAKE_VELTRA_REPLIES");
    char named[4096];
    if (replies != NULL) {
        const char* text = in ? (const char*)in : "";
        if ((code & 0x20000000u) != 0)
            Journal("Document %s", text);
        int n = snprintf(named, sizeof named, "%s/%08x-%.3000s", replies, code, text);
        for (int i = (int)strlen(replies) + 1; i < n && named[i] != '\0'; ++i)
            if (named[i] == '/')
                named[i] = '_';
        path = named;
        FILE* probe = fopen(named, "rb");
        if (probe == NULL)
            snprintf(named, sizeof named, "%s/%08x", replies, code);
        else
            fclose(probe);
    }
    FILE* f = path ? fopen(path, "rb") : NULL;
    if (f != NULL) {
        length = fread(reply, 1, sizeof reply, f);
        fclose(f);
    } else if (replies != NULL) {
        if (outReturned != NULL)
            *outReturned = 0;
        return PHR_INVALID_CONFIGURATION;
    }
    if (out != NULL)
        memcpy(out, reply, length < outLen ? length : outLen);
    if (outReturned != NULL)
        *outReturned = length;
    return (length > outLen || (out == NULL && length != 0)) ? PHR_INSUFFICIENT_RESOURCES : PHR_SUCCESS;
}
