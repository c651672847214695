/*
 * Tracks how much of the process is locked in RAM, and why not more, in file-level state that only
 * the message thread touches. lockWorkingSet tries a hard whole-process lock only when the limit
 * leaves audioLibraryReserveBytes beside the whole process. Otherwise, or when that lock fails or
 * overshoots, it soft-locks the loaded modules up to the limit less that reserve.
 * releaseForAudioDevice drops these locks after a failed device opening and stops further locking
 * until lockAgainAfterAudioDevice locks again with the largest minimum seen. status, statusLine
 * and adviceForUser read back the Status that the last call recorded.
 */
#include "engine/MemoryLocking.h"

#include "platform/MemoryInfo.h"
#include "platform/MemoryLock.h"

#include <juce_core/juce_core.h>

#include <cstdlib>

namespace zq
{
namespace
{
using platform::MemoryLock;

juce::String megabytes (uint64_t bytes)
{
    // Integer division truncates, so 2,000,000 bytes write as 1 MB.
    return juce::String ((juce::uint64) (bytes / 1048576));
}

// Sentinel for "no limit binds", the same value as Status's default limitBytes; each helper checks
// for it before doing any reserve arithmetic.
constexpr uint64_t noLockLimit = UINT64_MAX;

// Message thread only, like every call of the class.
MemoryLocking::Status lockStatus;
uint64_t lockedByProgram = 0;  // what the soft locks added, while they hold
// Kept so that locking again after a release asks for as much as any earlier call did.
uint64_t largestMinimum = 0;   // the largest minimum asked for so far
// While this is set, lockWorkingSet locks nothing; only lockAgainAfterAudioDevice clears it.
bool givenBackToAudio = false; // released for the device, not taken again yet

uint64_t lockLimitOf (const MemoryLock::Privilege& privilege)
{
    return privilege.unbounded ? noLockLimit : privilege.limitBytes;
}

// Whether the whole process fits under the limit with the audio library's
// reserve left over.
bool wholeProcessFits (uint64_t limitBytes)
{
    // With a 2 GB limit and 1.5 GB of virtual memory, 2 GB is at least 1.5 GB plus 1 MB, so the
    // whole process fits.
    return limitBytes == noLockLimit
           || limitBytes >= platform::MemoryInfo::virtualBytes() + MemoryLocking::audioLibraryReserveBytes;
}

// The most the process may hold locked and still leave the reserve free.
uint64_t lockCeilingFor (uint64_t limitBytes)
{
    if (limitBytes == noLockLimit)
        return noLockLimit;
    // Clamped at zero so that a limit below the reserve, such as 512 KB, gives 0 instead of
    // wrapping around to a huge unsigned value; a 64 MB limit gives 63 MB.
    return limitBytes > MemoryLocking::audioLibraryReserveBytes ? limitBytes - MemoryLocking::audioLibraryReserveBytes
                                                               : 0;
}

juce::String lockLimitText (uint64_t limitBytes)
{
    return limitBytes == noLockLimit ? juce::String ("unlimited") : MemoryLocking::sizeText (limitBytes);
}

void logLockLine (const juce::String& line)
{
    juce::Logger::writeToLog ("[MemoryLocking] " + line);
}
} // namespace

juce::String MemoryLocking::sizeText (uint64_t bytes)
{
    // 1,572,864 bytes write as "1 MB", and 524,288 bytes as "512 KB".
    if (bytes >= 1048576)
        return megabytes (bytes) + " MB";
    return juce::String ((juce::uint64) (bytes / 1024)) + " KB";
}

bool MemoryLocking::enableWorkingSetPrivilege()
{
    const auto privilege = MemoryLock::get().enableLockPrivilege();
    const auto limit = lockLimitOf (privilege);
    // Recorded now so that releaseForAudioDevice sees the limit even before any lock has been
    // taken.
    lockStatus.limitBytes = limit;
    const bool whole = wholeProcessFits (limit);
    logLockLine ("Memory lock limit " + lockLimitText (limit)
         + (whole ? juce::String (": the whole process can be locked in RAM")
                  : ": too small to lock the whole process in RAM and leave " + sizeText (audioLibraryReserveBytes)
                        + " of it to JACK; only part of the loaded modules gets locked (to lock it all, raise "
                          "\"memlock\" for this user: README, set-up)"));
    return whole;
}

void MemoryLocking::lockWorkingSet (uint64_t minimumBytes)
{
    // Recorded before the early return below, so a request made while the locks are given back is
    // still honoured when they are taken again.
    largestMinimum = juce::jmax (largestMinimum, minimumBytes);
    auto& memory = MemoryLock::get();
    // The privilege is asked for again on every call, so the limit used is the one in force now.
    const auto limit = lockLimitOf (memory.enableLockPrivilege());
    lockStatus.limitBytes = limit;

    if (givenBackToAudio)
    {
        logLockLine ("Nothing more locked in RAM for now (up to " + megabytes (minimumBytes)
             + " MB asked): the program's locks were given back so that the audio device could open; they are "
               "taken again once it has");
        return;
    }

    // The whole process, where the limit leaves the audio library its
    // reserve beside it (checked again after the call: the process may have
    // grown in between).
    juce::StringArray reasons;
    if (wholeProcessFits (limit))
    {
        const auto hard = memory.lockHard (minimumBytes);
        if (hard.ok && (limit == noLockLimit || MemoryLock::lockedBytes() + audioLibraryReserveBytes <= limit))
        {
            lockStatus = { true, MemoryLock::lockedBytes(), limit, {} };
            logLockLine ("Whole process locked in RAM (mlockall; " + megabytes (minimumBytes) + " MB needed now)");
            return;
        }
        if (hard.ok)
        {
            // The hard lock took too much of the limit, so everything is unlocked and the soft
            // path below starts from nothing; that is why the soft total is reset with it.
            memory.unlockAll();
            lockedByProgram = 0;
            reasons.add ("the whole process (locked first) left JACK less than " + sizeText (audioLibraryReserveBytes)
                         + " of the lock limit (" + lockLimitText (limit) + ")");
        }
        else
        {
            reasons.add ("locking the whole process was refused (err " + juce::String (hard.error) + ")");
        }
    }
    else
    {
        reasons.add ("the lock limit (" + lockLimitText (limit) + ") is too small for the whole process and "
                     + sizeText (audioLibraryReserveBytes) + " kept free for JACK");
    }

    const auto ceiling = lockCeilingFor (limit);
    // When the ceiling is zero, no soft lock is tried and soft keeps its default value.
    MemoryLock::SoftLock soft;
    if (ceiling > 0)
        soft = memory.lockSoft (minimumBytes, ceiling);
    // Added rather than assigned, so repeated calls build up a running total of what the soft
    // locks hold.
    lockedByProgram += soft.lockedBytes;

    if (ceiling == 0)
        reasons.add ("all of it is kept for JACK");
    else if (soft.heldBack)
        reasons.add ("the modules stop " + sizeText (audioLibraryReserveBytes) + " short of the limit, for JACK");
    // A failure that reports error 0 adds no reason to the list.
    if (! soft.ok && soft.error != 0)
        reasons.add ("the loaded modules refused (err " + juce::String (soft.error) + ")");

    // lockedBytes here is the running soft total, not only what this call added.
    lockStatus = { false, lockedByProgram, limit, reasons.joinIntoString ("; ") };
    if (lockedByProgram > 0)
        logLockLine ("Loaded modules locked in RAM: " + sizeText (lockedByProgram) + " (up to " + megabytes (minimumBytes)
             + " MB asked) - not more: " + lockStatus.whyNotMore);
    else
        logLockLine ("Nothing locked in RAM (up to " + megabytes (minimumBytes) + " MB asked): " + lockStatus.whyNotMore);
}

bool MemoryLocking::releaseForAudioDevice()
{
    // There is nothing to give back when no limit binds or when the locks were already given back;
    // false tells the caller that a retry gains nothing.
    if (givenBackToAudio || lockStatus.limitBytes == noLockLimit)
        return false;
    if (! lockStatus.wholeProcess && lockedByProgram == 0)
        return false;

    auto& memory = MemoryLock::get();
    // Read before the status is overwritten below, because the log line needs it.
    const auto given = lockStatus.wholeProcess ? lockStatus.lockedBytes : lockedByProgram;
    if (lockStatus.wholeProcess)
        memory.unlockAll();
    else
        memory.unlockModules();
    lockedByProgram = 0;
    givenBackToAudio = true;
    // limitBytes is kept so that the status line and the advice still report the limit.
    lockStatus = { false, 0, lockStatus.limitBytes,
                "given back so that the audio device could open within the lock limit" };
    logLockLine ("The audio device did not open: the program's own " + sizeText (given)
         + " of locked memory given back, so that JACK has the whole lock limit (" + lockLimitText (lockStatus.limitBytes)
         + ") at the next attempt");
    return true;
}

void MemoryLocking::lockAgainAfterAudioDevice()
{
    if (! givenBackToAudio)
        return;
    // Cleared first, because otherwise lockWorkingSet would stop at its givenBackToAudio check
    // without locking anything.
    givenBackToAudio = false;
    logLockLine ("The audio device is open: locking again what the limit leaves beside it");
    lockWorkingSet (largestMinimum);
}

MemoryLocking::Status MemoryLocking::status()
{
    return lockStatus;
}

juce::String MemoryLocking::statusLine()
{
    if (lockStatus.wholeProcess)
        return TRANS ("Memory lock: the whole process is locked in RAM");
    // A soft lock that locked nothing still sets whyNotMore, so that case falls through to the
    // detailed line below.
    if (lockStatus.lockedBytes == 0 && lockStatus.whyNotMore.isEmpty())
        return TRANS ("Memory lock: nothing locked in RAM");
    const auto limit = lockStatus.limitBytes == noLockLimit ? TRANS ("no limit") : sizeText (lockStatus.limitBytes);
    auto line = TRANS ("Memory lock:") + " " + sizeText (lockStatus.lockedBytes) + " " + TRANS ("locked in RAM") + " ("
                + TRANS ("limit") + " " + limit + ")";
    if (lockStatus.whyNotMore.isNotEmpty())
        line << " - " << TRANS ("not more:") << " " << lockStatus.whyNotMore;
    return line;
}

juce::String MemoryLocking::adviceForUser()
{
    // Advice is given whenever a limit binds and the whole process is not locked, and that
    // includes the time after a release for the audio device.
    if (lockStatus.wholeProcess || lockStatus.limitBytes == noLockLimit)
        return {};
    return TRANS ("Only part of the program's memory could be locked in RAM") + " ("
           + sizeText (lockStatus.lockedBytes) + ", " + TRANS ("limit") + " " + sizeText (lockStatus.limitBytes) + "). "
           + TRANS ("The audio plays, but a page read back from disk during the show can cause a dropout.")
           + "\n\n" + TRANS ("To lock it all, once:")
           + "\n    sudo dpkg-reconfigure jackd2   (Yes: /etc/security/limits.d/audio.conf)"
             "\n    sudo usermod -aG audio \"$USER\"\n"
           + TRANS ("then log out and in again.");
}

void MemoryLocking::preTouchHeap()
{
    // Touching one byte in each 4096-byte step below makes every page of the block be backed by
    // memory before it is freed.
    auto* block = static_cast<unsigned char*> (std::calloc (heapBlockBytes, 1));
    if (block == nullptr)
    {
        juce::Logger::writeToLog ("[MemoryLocking] Heap pre-touch skipped: could not allocate "
                                  + megabytes (heapBlockBytes) + " MB");
        return;
    }

    // Through volatile, so the optimiser keeps every store and the final
    // read instead of dropping them as dead before the free.
    auto* pages = static_cast<volatile unsigned char*> (block);
    // 64 MB in 4096-byte steps is 16,384 stores.
    for (uint64_t offset = 0; offset < heapBlockBytes; offset += 4096)
        pages[offset] = 1;
    const unsigned char last = pages[heapBlockBytes - 1];
    juce::ignoreUnused (last);

    juce::Logger::writeToLog ("[MemoryLocking] Heap pre-touched: " + megabytes (heapBlockBytes) + " MB");
    std::free (block);
}
} // namespace zq
