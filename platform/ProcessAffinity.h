#pragma once

#include <cstdint>

namespace zq::platform
{
// The processors this process was given when it started, over processors 0
// to 63. Linux keeps an affinity per thread, not per process: once a thread
// has narrowed its own (the message thread kept off the audio cores, say),
// only the mask read before that tells what "every processor of the
// process" was. The application records it first thing at start-up, before
// any thread pins itself; threads inherit it from the main thread.
class ProcessAffinity
{
public:
    // Reads the calling thread's mask through ThreadControl and keeps it.
    // False (keeping nothing) when the mask cannot be read.
    static bool recordAtStartup() noexcept;

    // The recorded mask, recording it now when nothing was recorded yet; 0
    // when it could not be read.
    static uint64_t getStartupMask() noexcept;
};
} // namespace zq::platform
