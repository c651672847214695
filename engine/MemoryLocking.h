#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace zq
{
// Keeps the process's memory resident for real-time work. Each call writes
// one "[MemoryLocking]" line saying what it achieved; none is fatal. Message
// thread only.
//
// The lock never takes what the audio library needs: JACK's library locks
// pages of its own each time it connects a client (measured with libjack
// 1.9.21: 20 KB for a process's first client, 8 KB more for each further
// client of the process, 4 KB for every other client of the server; nothing
// per port), and a client it cannot lock them for does not open. Under a
// lock limit the program therefore locks only up to the limit less
// audioLibraryReserveBytes, and when a device opening fails all the same,
// it gives its own locks back (releaseForAudioDevice) so that the next
// attempt has the whole limit; once a device is open again it locks what
// is left (lockAgainAfterAudioDevice).
class MemoryLocking
{
public:
    static constexpr uint64_t startupMinimumBytes = 268435456; // 256 MB
    static constexpr uint64_t heapBlockBytes = 67108864;       // 64 MB
    // A JACK server takes 64 clients at most: 256 KB of futex pages for a
    // client connected to all of them, and the same again for a second
    // client of this process (the device list's scan), with room to spare.
    static constexpr uint64_t audioLibraryReserveBytes = 1048576; // 1 MB

    // What the program holds locked and why not more, for the log, the
    // diagnostics page and the start-up notice.
    struct Status
    {
        bool wholeProcess = false;
        uint64_t lockedBytes = 0;         // by the program's last lock
        uint64_t limitBytes = UINT64_MAX; // UINT64_MAX: no limit binds the process
        juce::String whyNotMore;          // empty when nothing was held back
    };

    // Enables what the hard lock needs; returns whether the whole process
    // can be locked with the audio library's reserve left over.
    static bool enableWorkingSetPrivilege();

    // A hard minimum working set, or the soft one when the hard call fails
    // or would leave the audio library too little of the lock limit.
    static void lockWorkingSet (uint64_t minimumBytes);

    // Called when the audio device could not be opened: gives back the
    // program's own locks when a lock limit binds it, so that the audio
    // library has the whole limit at the next attempt. True when something
    // was given back (the opening is worth trying again).
    static bool releaseForAudioDevice();

    // Called once a device is open: after a release, locks again what the
    // limit leaves beside the device, with the largest minimum asked so far.
    static void lockAgainAfterAudioDevice();

    static Status status();
    // One line for the diagnostics page: how much is locked and why not
    // more. Translated.
    static juce::String statusLine();
    // For a user whose lock limit held the lock back: what to do about it
    // (empty when nothing was held back). Translated.
    static juce::String adviceForUser();

    // Commits and touches a 64 MB heap block, then frees it.
    static void preTouchHeap();

    // Sizes as the log writes them: whole MB from 1 MB up, else whole KB.
    static juce::String sizeText (uint64_t bytes);
};
} // namespace zq
