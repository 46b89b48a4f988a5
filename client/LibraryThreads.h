// The threads of the library (readers, reconnections, callback delivery).
//
// They run detached from their starters, like fire-and-forget threads, but
// the library joins every one of them: once a thread has ended it is joined
// the next time a thread starts, and unloading the library waits for all of
// them, so that no thread still runs code of the library when it is unmapped.
#pragma once

#include <cstdint>

namespace LibraryThreads {

// Starts function(argument) on a new thread; false (errno set) when it cannot.
bool Start(void (*function)(void*), void* argument);

// Waits up to ms for every thread to end and joins them; false when some are
// still running.
bool JoinAll(uint32_t ms);

} // namespace LibraryThreads
