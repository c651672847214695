#include "engine/MemoryLocking.h"
#include "platform/MemoryInfo.h"
#include "platform/MemoryLock.h"

#include "harness/CapturedLog.h"
#include "harness/InChildProcess.h"
#include "harness/Sanitizers.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

namespace zq
{
namespace
{
using platform::MemoryLock;
using platform::OsResult;

struct ScriptedMemory : MemoryLock
{
    bool privilegeAnswer = true;
    OsResult hardAnswer = OsResult::success();
    SoftLock softAnswer { true, 0, 4096 };
    std::vector<uint64_t> hardAsked, softAsked;

    // Granted: no limit; refused: 8 MB.
    Privilege enableLockPrivilege() override
    {
        return { privilegeAnswer, privilegeAnswer ? 0 : ENOMEM, privilegeAnswer ? UINT64_MAX : 8u << 20 };
    }
    OsResult lockHard (uint64_t minimumBytes) override
    {
        hardAsked.push_back (minimumBytes);
        return hardAnswer;
    }
    SoftLock lockSoft (uint64_t minimumBytes) override
    {
        softAsked.push_back (minimumBytes);
        return softAnswer;
    }
};

std::string joined (const std::vector<juce::String>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line.toStdString() + "\n";
    return text;
}
} // namespace

TEST (MemoryLocking, PrivilegeLineAndResult)
{
    for (const bool granted : { true, false })
    {
        ScriptedMemory memory;
        memory.privilegeAnswer = granted;
        MemoryLock::ScopedReplacement replacement (memory);
        test::CapturedLog log;
        EXPECT_EQ (MemoryLocking::enableWorkingSetPrivilege(), granted);
        EXPECT_EQ (log.lines(), std::vector<juce::String> {
                                    granted ? "[MemoryLocking] Memory lock limit unlimited: the whole process can "
                                              "be locked in RAM"
                                            : "[MemoryLocking] Memory lock limit 8 MB: too small to lock the whole "
                                              "process in RAM; raise \"memlock\" for this user "
                                              "(/etc/security/limits.conf)" });
    }
}

TEST (MemoryLocking, HardThenSoftThenNeither)
{
    const struct
    {
        const char* name;
        uint64_t minimum;
        OsResult hard;
        MemoryLock::SoftLock soft;
        size_t softCalls;
        const char* line;
    } cases[] = {
        { "hard granted", 268435456, OsResult::success(), { true, 0, 1 }, 0,
          "[MemoryLocking] Whole process locked in RAM (mlockall; 256 MB needed now)" },
        { "soft only, megabytes rounded down", 300000000, OsResult::failure (12), { true, 0, 1 }, 1,
          "[MemoryLocking] Only the loaded modules locked in RAM (up to 286 MB) - locking the whole process was "
          "refused, err 12" },
        { "neither", 268435456, OsResult::failure (12), { false, 1, 0 }, 1,
          "[MemoryLocking] Nothing locked in RAM: the whole process refused (err 12), the loaded modules refused "
          "(err 1)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedMemory memory;
        memory.hardAnswer = c.hard;
        memory.softAnswer = c.soft;
        MemoryLock::ScopedReplacement replacement (memory);
        test::CapturedLog log;

        MemoryLocking::lockWorkingSet (c.minimum);
        EXPECT_EQ (memory.hardAsked, std::vector<uint64_t> { c.minimum });
        EXPECT_EQ (memory.softAsked.size(), c.softCalls);
        EXPECT_EQ (log.lines(), std::vector<juce::String> { c.line });
    }
}

TEST (MemoryLocking, UnderTheDefaultLockLimitOnlyTheSoftMinimumIsSet)
{
    if (test::underAddressSanitizer())
        GTEST_SKIP() << "mlockall does nothing under AddressSanitizer";
    if (geteuid() != 0)
        GTEST_SKIP() << "dropping to another user needs root";

    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string {
        if (! test::setResourceLimit (RLIMIT_MEMLOCK, 8u << 20) || ! test::becomeUnprivileged())
            return "cannot drop privileges";
        test::CapturedLog log;
        const bool enabled = MemoryLocking::enableWorkingSetPrivilege();
        MemoryLocking::lockWorkingSet (300000000);
        const std::vector<juce::String> expected {
            "[MemoryLocking] Memory lock limit 8 MB: too small to lock the whole process in RAM; raise \"memlock\" "
            "for this user (/etc/security/limits.conf)",
            "[MemoryLocking] Only the loaded modules locked in RAM (up to 286 MB) - locking the whole process was "
            "refused, err 12",
        };
        return ! enabled && log.lines() == expected ? "" : "got:\n" + joined (log.lines());
    });
}

TEST (MemoryLocking, WithoutAnyLockAllowancePinningFailsEntirely)
{
    if (test::underAddressSanitizer())
        GTEST_SKIP() << "mlockall does nothing under AddressSanitizer";
    if (geteuid() != 0)
        GTEST_SKIP() << "dropping to another user needs root";

    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string {
        if (! test::setResourceLimit (RLIMIT_MEMLOCK, 0) || ! test::becomeUnprivileged())
            return "cannot drop privileges";
        test::CapturedLog log;
        MemoryLocking::lockWorkingSet (MemoryLocking::startupMinimumBytes);
        const std::vector<juce::String> expected {
            "[MemoryLocking] Nothing locked in RAM: the whole process refused (err 1), the loaded modules refused (err 1)"
        };
        return log.lines() == expected ? "" : "got:\n" + joined (log.lines());
    });
}

TEST (MemoryLocking, HeapPreTouchGivesTheBlockBack)
{
    test::CapturedLog log;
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
