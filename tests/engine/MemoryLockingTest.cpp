#include "engine/MemoryLocking.h"
#include "platform/MemoryInfo.h"
#include "platform/MemoryLock.h"

#include "harness/CapturedLog.h"
#include "harness/InChildProcess.h"
#include "harness/Sanitizers.h"

#include <gtest/gtest.h>

#include <cstring>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zq
{
namespace
{
using platform::MemoryLock;
using platform::OsResult;

// A MemoryLock whose answers are set by the test and whose calls are counted or recorded, so no
// real memory is locked.
struct ScriptedMemory : MemoryLock
{
    // The lock limit this process has: UINT64_MAX stands for "no limit binds
    // it" (root, or an unlimited limit).
    uint64_t limit = UINT64_MAX;
    // Returned by every lockHard call; a case sets a failure to make MemoryLocking fall back to
    // the soft lock.
    OsResult hardAnswer = OsResult::success();
    // The default soft answer reports 6u << 20 bytes, which is 6 MB. That is the "program's own 6
    // MB" the release test expects to see given back.
    SoftLock softAnswer { true, 0, 6u << 20, true };
    // Recorded in call order; softAsked and softCeilings grow together, one entry per lockSoft
    // call, so index i of each belongs to the same call.
    std::vector<uint64_t> hardAsked, softAsked, softCeilings;
    // Let the release test check that locks were given back exactly once, and by unlocking the
    // modules rather than everything.
    int modulesUnlocked = 0, allUnlocked = 0;

    // Derives the privilege answer from limit alone. Only UINT64_MAX counts as unbounded, with
    // error 0. A limit of 0 gives EPERM and any other finite limit gives ENOMEM; for example, 8 MB
    // yields { false, ENOMEM, 8388608, false }.
    Privilege enableLockPrivilege() override
    {
        const bool unbounded = limit == UINT64_MAX;
        return { unbounded, unbounded ? 0 : (limit == 0 ? EPERM : ENOMEM), limit, unbounded };
    }
    OsResult lockHard (uint64_t minimumBytes) override
    {
        hardAsked.push_back (minimumBytes);
        return hardAnswer;
    }
    SoftLock lockSoft (uint64_t minimumBytes, uint64_t ceilingBytes) override
    {
        softAsked.push_back (minimumBytes);
        softCeilings.push_back (ceilingBytes);
        return softAnswer;
    }
    OsResult unlockModules() override
    {
        ++modulesUnlocked;
        return OsResult::success();
    }
    OsResult unlockAll() override
    {
        ++allUnlocked;
        return OsResult::success();
    }
};

// Puts each log line on its own line, for the failure text a child process returns.
std::string joined (const std::vector<juce::String>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line.toStdString() + "\n";
    return text;
}

// Binary units, so 8 * megabyte matches the "8 MB" the log lines print.
constexpr uint64_t kilobyte = 1024, megabyte = 1048576;
} // namespace

// enableWorkingSetPrivilege must return true only when no limit binds, and log exactly one line
// naming the limit and what it allows.
TEST (MemoryLocking, PrivilegeLineAndResult)
{
    const struct
    {
        uint64_t limit;
        bool whole;
        const char* line;
    } cases[] = {
        { UINT64_MAX, true, "[MemoryLocking] Memory lock limit unlimited: the whole process can be locked in RAM" },
        { 8 * megabyte, false,
          "[MemoryLocking] Memory lock limit 8 MB: too small to lock the whole process in RAM and leave 1 MB of it "
          "to JACK; only part of the loaded modules gets locked (to lock it all, raise \"memlock\" for this user: "
          "README, set-up)" },
        { 64 * kilobyte, false,
          "[MemoryLocking] Memory lock limit 64 KB: too small to lock the whole process in RAM and leave 1 MB of "
          "it to JACK; only part of the loaded modules gets locked (to lock it all, raise \"memlock\" for this "
          "user: README, set-up)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.line);
        ScriptedMemory memory;
        memory.limit = c.limit;
        // From here until the end of the iteration, MemoryLocking talks to memory; the log is
        // captured after the replacement is in place.
        MemoryLock::ScopedReplacement replacement (memory);
        test::CapturedLog log;
        EXPECT_EQ (MemoryLocking::enableWorkingSetPrivilege(), c.whole);
        EXPECT_EQ (log.lines(), std::vector<juce::String> { c.line });
    }
}

// What is asked of the system under each limit, and the line that says how
// much was locked and why not more. The soft lock always leaves the audio
// library its reserve: its ceiling is the limit less 1 MB.
TEST (MemoryLocking, TheLockLeavesTheAudioLibraryItsReserveUnderEveryLimit)
{
    // Each case sets the limit and the scripted answers, then gives the expected number of hard
    // calls, the soft ceilings, the single log line and the whole-process flag.
    const struct
    {
        const char* name;
        uint64_t limit;
        OsResult hard;
        MemoryLock::SoftLock soft;
        size_t hardCalls;
        std::vector<uint64_t> ceilings;
        const char* line;
        bool whole;
    } cases[] = {
        { "no limit binds the process", UINT64_MAX, OsResult::success(), {}, 1, {},
          "[MemoryLocking] Whole process locked in RAM (mlockall; 286 MB needed now)", true },
        { "no limit, the whole process refused anyway", UINT64_MAX, OsResult::failure (12), { true, 0, 2 * megabyte },
          1, { UINT64_MAX },
          "[MemoryLocking] Loaded modules locked in RAM: 2 MB (up to 286 MB asked) - not more: locking the whole "
          "process was refused (err 12)", false },
        { "Debian's default for users", 8 * megabyte, OsResult::failure (12), { true, 0, 6 * megabyte + 1, true }, 0,
          { 7 * megabyte },
          "[MemoryLocking] Loaded modules locked in RAM: 6 MB (up to 286 MB asked) - not more: the lock limit (8 MB) "
          "is too small for the whole process and 1 MB kept free for JACK; the modules stop 1 MB short of the "
          "limit, for JACK", false },
        { "a limit below the reserve", 64 * kilobyte, OsResult::failure (12), {}, 0, {},
          "[MemoryLocking] Nothing locked in RAM (up to 286 MB asked): the lock limit (64 KB) is too small for the "
          "whole process and 1 MB kept free for JACK; all of it is kept for JACK", false },
        { "no limit, the modules refused too", UINT64_MAX, OsResult::failure (12), { false, 1, 0 }, 1, { UINT64_MAX },
          "[MemoryLocking] Nothing locked in RAM (up to 286 MB asked): locking the whole process was refused (err "
          "12); the loaded modules refused (err 1)", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Runs in a child process, and MemoryLocking::status() is read after the lock. This keeps
        // what one case locks or records out of the next.
        ZQ_EXPECT_IN_CHILD_PROCESS ([&]() -> std::string {
            ScriptedMemory memory;
            memory.limit = c.limit;
            memory.hardAnswer = c.hard;
            memory.softAnswer = c.soft;
            MemoryLock::ScopedReplacement replacement (memory);
            test::CapturedLog log;

            // 300000000 bytes divided by 1048576 is about 286.1, which is the "286 MB asked" in
            // every expected line.
            MemoryLocking::lockWorkingSet (300000000);
            std::string problems;
            if (memory.hardAsked.size() != c.hardCalls)
                problems += "hard lock asked " + std::to_string (memory.hardAsked.size()) + " times\n";
            // Under the 8 MB limit the only ceiling is 7 MB, the limit less the 1 MB reserve, and
            // no hard lock is tried. Under 64 KB, below the reserve itself, no soft lock is asked
            // at all.
            if (memory.softCeilings != c.ceilings)
                problems += "soft lock ceilings differ (" + std::to_string (memory.softCeilings.size()) + " calls)\n";
            if (log.lines() != std::vector<juce::String> { c.line })
                problems += "got:\n" + joined (log.lines());
            if (MemoryLocking::status().wholeProcess != c.whole)
                problems += "status says otherwise\n";
            // Where a limit binds, advice for the user must be present exactly when the whole
            // process is not locked. Unlimited cases skip this check.
            if (c.whole == MemoryLocking::adviceForUser().isNotEmpty() && c.limit != UINT64_MAX)
                problems += "the advice does not follow the lock\n";
            // The diagnostics page's line: the same figure and reason.
            const auto pageLine = MemoryLocking::statusLine();
            // A whole lock has one fixed line. Otherwise the line need only start with "Memory
            // lock: " and end with the same reason status() gives.
            if (c.whole ? pageLine != "Memory lock: the whole process is locked in RAM"
                        : ! pageLine.startsWith ("Memory lock: ")
                              || ! pageLine.endsWith (" - not more: " + MemoryLocking::status().whyNotMore))
                problems += "diagnostics line: " + pageLine.toStdString() + "\n";
            return problems;
        });
    }
}

// A device that does not open gets the program's locks given back, once;
// while they are, later raises lock nothing; once a device is open, the
// largest minimum asked meanwhile is locked again, under the same ceiling.
// Where no limit binds the process, there is nothing to give back.
TEST (MemoryLocking, AFailedDeviceOpeningGetsTheLocksBackUntilADeviceIsOpen)
{
    // An 8 MB limit binds, so there are locks to give back.
    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string {
        ScriptedMemory memory;
        memory.limit = 8 * megabyte;
        MemoryLock::ScopedReplacement replacement (memory);
        test::CapturedLog log;

        MemoryLocking::lockWorkingSet (MemoryLocking::startupMinimumBytes);
        // releaseForAudioDevice must report that it gave something back, and do it by unlocking
        // the modules only.
        if (! MemoryLocking::releaseForAudioDevice() || memory.modulesUnlocked != 1 || memory.allUnlocked != 0)
            return "the locks were not given back";
        // A second release finds nothing held, so it returns false and unlocks nothing more.
        if (MemoryLocking::releaseForAudioDevice() || memory.modulesUnlocked != 1)
            return "given back twice";
        if (MemoryLocking::status().lockedBytes != 0 || MemoryLocking::status().whyNotMore.isEmpty())
            return "the status does not say the locks were given back";
        // After the release, the diagnostics line shows 0 KB locked and the reason.
        if (MemoryLocking::statusLine() != "Memory lock: 0 KB locked in RAM (limit 8 MB) - not more: given back so "
                                           "that the audio device could open within the lock limit")
            return "diagnostics line: " + MemoryLocking::statusLine().toStdString();

        // While the locks are given back, a new minimum is remembered but not asked of the system,
        // so softAsked keeps only the start-up request.
        MemoryLocking::lockWorkingSet (300000000);
        if (memory.softAsked.size() != 1)
            return "locked while the device had not opened";

        // Called twice on purpose: only one new soft lock may follow. It must ask for the larger
        // minimum seen, 300000000, under the 7 MB ceiling (8 MB less the reserve).
        MemoryLocking::lockAgainAfterAudioDevice();
        MemoryLocking::lockAgainAfterAudioDevice();
        if (memory.softAsked != std::vector<uint64_t> { MemoryLocking::startupMinimumBytes, 300000000 }
            || memory.softCeilings.back() != 7 * megabyte)
            return "not locked again once, with the largest minimum: " + joined (log.lines());

        // Joined into one string so each expected line can be searched for whatever other lines
        // surround it.
        const auto text = juce::StringArray (log.lines().data(), (int) log.lines().size()).joinIntoString ("\n");
        if (! text.contains ("[MemoryLocking] The audio device did not open: the program's own 6 MB of locked memory "
                             "given back, so that JACK has the whole lock limit (8 MB) at the next attempt")
            || ! text.contains ("[MemoryLocking] Nothing more locked in RAM for now (up to 286 MB asked)")
            || ! text.contains ("[MemoryLocking] The audio device is open: locking again what the limit leaves "
                                "beside it"))
            return "got:\n" + joined (log.lines());
        return "";
    });

    // With the default limit, UINT64_MAX, nothing binds the process, so release returns false and
    // no unlock is called.
    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string {
        ScriptedMemory memory;
        MemoryLock::ScopedReplacement replacement (memory);
        test::CapturedLog log;
        MemoryLocking::lockWorkingSet (MemoryLocking::startupMinimumBytes);
        if (MemoryLocking::releaseForAudioDevice() || memory.modulesUnlocked + memory.allUnlocked != 0)
            return "locks given back where no limit binds the process";
        return "";
    });
}

// The real lock as a user with Debian's default limit: part of the modules
// is locked, and at least the reserve stays free for the audio library.
TEST (MemoryLocking, UnderTheDefaultLockLimitTheReserveStaysFree)
{
    if (test::underAddressSanitizer())
        GTEST_SKIP() << "mlock does nothing under AddressSanitizer";

    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string {
        // Sets RLIMIT_MEMLOCK to 8 MB for the child, so the real lock works under that limit.
        if (! test::becomeUserWithLimit (RLIMIT_MEMLOCK, 8 * megabyte))
            return "cannot become a user with a lock limit of 8 MB";
        test::CapturedLog log;
        const bool enabled = MemoryLocking::enableWorkingSetPrivilege();
        MemoryLocking::lockWorkingSet (300000000);
        const auto locked = MemoryLock::lockedBytes();
        // The privilege must be refused, some bytes must be locked, and those bytes plus the
        // reserve must fit in 8 MB.
        if (enabled || locked == 0 || locked + MemoryLocking::audioLibraryReserveBytes > 8 * megabyte)
            return "locked " + std::to_string (locked) + " bytes; log:\n" + joined (log.lines());
        if (MemoryLocking::status().lockedBytes != locked)
            return "the status says " + std::to_string (MemoryLocking::status().lockedBytes);

        // What the audio library locks when it connects (pages mapped with
        // MAP_LOCKED), up to the reserve, still fits.
        const auto reserve = (size_t) MemoryLocking::audioLibraryReserveBytes;
        // MAP_LOCKED asks the kernel to lock these pages at mapping time. MAP_FAILED therefore
        // means the reserve did not fit beside what MemoryLocking locked.
        void* pages = mmap (nullptr, reserve, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_LOCKED, -1, 0);
        if (pages == MAP_FAILED)
            return "no room left for the audio library: " + std::string (std::strerror (errno));
        // Unmapped at once: the mapping only proves there was room.
        munmap (pages, reserve);

        // Given back, the whole limit is free again.
        if (! MemoryLocking::releaseForAudioDevice() || MemoryLock::lockedBytes() != 0)
            return "still locked after giving back: " + std::to_string (MemoryLock::lockedBytes());
        return "";
    });
}

TEST (MemoryLocking, WithoutAnyLockAllowanceNothingIsAskedAndTheLineSaysWhy)
{
    if (test::underAddressSanitizer())
        GTEST_SKIP() << "mlock does nothing under AddressSanitizer";

    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string {
        // A limit of 0 allows no locking at all. The expected line's "256 MB asked" is
        // startupMinimumBytes as the log rounds it.
        if (! test::becomeUserWithLimit (RLIMIT_MEMLOCK, 0))
            return "cannot become a user with a lock limit of 0";
        test::CapturedLog log;
        MemoryLocking::lockWorkingSet (MemoryLocking::startupMinimumBytes);
        const std::vector<juce::String> expected {
            "[MemoryLocking] Nothing locked in RAM (up to 256 MB asked): the lock limit (0 KB) is too small for the "
            "whole process and 1 MB kept free for JACK; all of it is kept for JACK"
        };
        return log.lines() == expected ? "" : "got:\n" + joined (log.lines());
    });
}

TEST (MemoryLocking, HeapPreTouchGivesTheBlockBack)
{
    test::CapturedLog log;
    // In this process the 64 MB block is expected to be allocated, touched and freed, leaving a
    // single log line.
    MemoryLocking::preTouchHeap();
    EXPECT_EQ (log.lines(), std::vector<juce::String> { "[MemoryLocking] Heap pre-touched: 64 MB" });
}

TEST (MemoryLocking, HeapPreTouchWithoutRoomForTheBlockIsALogLine)
{
    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string {
        // Leave less address space than the block needs.
        const auto room = platform::MemoryInfo::virtualBytes() + (16u << 20);
        if (! test::setResourceLimit (RLIMIT_AS, room))
            return "cannot limit the address space";
        test::CapturedLog log;
        MemoryLocking::preTouchHeap();
        const std::vector<juce::String> expected { "[MemoryLocking] Heap pre-touch skipped: could not allocate 64 MB" };
        return log.lines() == expected ? "" : "got:\n" + joined (log.lines());
    });
}
} // namespace zq
