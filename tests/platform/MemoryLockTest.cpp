/*
 * Exercises MemoryLock's hard lock, soft lock, privilege step and unlocking against the kernel's
 * own accounting, reading the process-wide locked total through MemoryLock::lockedBytes after each
 * step. Every case runs its lambda through ZQ_EXPECT_IN_CHILD_PROCESS, so locks, lowered limits
 * and a changed user stay in a child; the lambda returns an empty string on success or a message
 * naming the first check that failed. Cases that need root skip themselves otherwise, and the rest
 * first lower RLIMIT_MEMLOCK through test::becomeUserWithLimit, so their outcomes depend on that
 * limit.
 */
#include "platform/MemoryLock.h"

#include "OsResultText.h"

#include "harness/InChildProcess.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zq::platform
{
namespace
{
// 2^20 bytes, so 8 * megabyte is 8388608.
constexpr uint64_t megabyte = 1048576;

// Maps and touches a fresh anonymous block; returns it (never unmapped: the
// child ends soon).
char* freshTouchedBlock (size_t bytes)
{
    // Private and anonymous, so the block has no pages behind it and adds nothing to the locked
    // total until it is written.
    auto* block = static_cast<char*> (mmap (nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (block == MAP_FAILED)
        return nullptr;
    // One write per 4096 bytes makes every page resident, so there are real pages for a lock to
    // count; 32 megabytes takes 8192 writes.
    for (size_t offset = 0; offset < bytes; offset += 4096)
        block[offset] = 1;
    return block;
}
} // namespace

TEST (MemoryLock, WithPrivilegeTheHardLockCoversWhatIsMappedNowButNotWhatComesLater)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the lock privilege of root";

    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string {
        auto& memory = MemoryLock::get();
        if (! memory.enableLockPrivilege().enabled)
            return "privilege not enabled for root";

        const auto hard = memory.lockHard (256 * megabyte);
        if (! hard.ok)
            return "hard lock refused: " + describe (hard);
        // Baseline for the two checks below; a nonzero value shows the call locked something
        // rather than only returning ok.
        const auto lockedAfterHard = MemoryLock::lockedBytes();
        if (lockedAfterHard == 0)
            return "nothing locked";

        // No MCL_FUTURE: memory mapped afterwards stays unlocked ...
        if (freshTouchedBlock (32 * megabyte) == nullptr)
            return "cannot map";
        // A rise by the whole new block would mean it was locked without another call; a smaller
        // rise is tolerated.
        if (MemoryLock::lockedBytes() >= lockedAfterHard + 32 * megabyte)
            return "a later mapping was locked by itself";

        // ... until the next call takes it in.
        if (! memory.lockHard (256 * megabyte).ok || MemoryLock::lockedBytes() < lockedAfterHard + 32 * megabyte)
            return "the next hard lock did not take in the new mapping";

        // The total must drop to exactly zero, not merely shrink.
        if (! memory.unlockAll().ok || MemoryLock::lockedBytes() != 0)
            return "unlock failed";
        return "";
    });
}

TEST (MemoryLock, UnderASmallLockLimitOnlyTheSoftLockGetsAnything)
{

    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string {
        constexpr uint64_t limit = 8 * megabyte;
        if (! test::becomeUserWithLimit (RLIMIT_MEMLOCK, limit))
            return "cannot become a user with a lock limit of 8 MB";
        auto& memory = MemoryLock::get();

        const auto privilege = memory.enableLockPrivilege();
        // Under an 8-megabyte limit the privilege step must fail with ENOMEM and still report the
        // limit it found, 8388608 bytes.
        if (privilege.enabled || privilege.error != ENOMEM || privilege.limitBytes != limit)
            return "privilege: enabled=" + std::to_string (privilege.enabled) + " error="
                   + std::to_string (privilege.error) + " limit=" + std::to_string (privilege.limitBytes);

        const auto hard = memory.lockHard (256 * megabyte);
        // 256 megabytes far exceeds the limit, so the hard lock must fail, and with ENOMEM rather
        // than any other error.
        if (hard.ok || hard.error != ENOMEM)
            return "hard lock: " + describe (hard);

        // UINT64_MAX as ceiling leaves the limit as the only bound, so between 1 byte and 8
        // megabytes may be locked.
        const auto soft = memory.lockSoft (256 * megabyte, UINT64_MAX);
        if (! soft.ok || soft.lockedBytes == 0 || soft.lockedBytes > limit)
            return "soft lock: ok=" + std::to_string (soft.ok) + " bytes=" + std::to_string (soft.lockedBytes);
        // The call's own count must equal the process-wide total, which holds only while nothing
        // else in the child locks memory.
        if (MemoryLock::lockedBytes() != soft.lockedBytes)
            return "VmLck " + std::to_string (MemoryLock::lockedBytes()) + " differs from " + std::to_string (soft.lockedBytes);

        // The soft lock stops at the minimum it was given.
        memory.unlockAll();
        // unlockAll ran first, so the total afterwards comes from this call alone.
        const auto small = memory.lockSoft (1, UINT64_MAX);
        if (! small.ok || MemoryLock::lockedBytes() != small.lockedBytes || small.lockedBytes > limit)
            return "soft lock of one byte locked " + std::to_string (small.lockedBytes);
        return "";
    });
}

// Under a ceiling the soft lock leaves the rest of the limit to others in
// the process, and giving the modules back frees what it locked.
TEST (MemoryLock, TheSoftLockStaysUnderItsCeilingAndGivesTheModulesBack)
{

    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string {
        // The 5-megabyte ceiling sits 3 megabytes under the limit, so heldBack must show the lock
        // stopped at the ceiling, not at the limit.
        constexpr uint64_t limit = 8 * megabyte, ceiling = 5 * megabyte;
        if (! test::becomeUserWithLimit (RLIMIT_MEMLOCK, limit))
            return "cannot become a user with a lock limit of 8 MB";
        auto& memory = MemoryLock::get();
        const auto soft = memory.lockSoft (256 * megabyte, ceiling);
        if (! soft.ok || ! soft.heldBack || MemoryLock::lockedBytes() > ceiling || MemoryLock::lockedBytes() == 0)
            return "soft lock: ok=" + std::to_string (soft.ok) + " heldBack=" + std::to_string (soft.heldBack)
                   + " locked=" + std::to_string (MemoryLock::lockedBytes());

        // Others' locks beside the modules' stay.
        auto* own = static_cast<char*> (mmap (nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // A page locked with mlock directly, outside MemoryLock, stands for another part of the
        // process.
        if (own == MAP_FAILED || mlock (own, 4096) != 0)
            return "no room for a page of others";
        // Exactly 4096 bytes must remain: all the soft lock took is released while the separately
        // locked page stays.
        if (! memory.unlockModules().ok || MemoryLock::lockedBytes() != 4096)
            return "after giving the modules back " + std::to_string (MemoryLock::lockedBytes()) + " bytes stay locked";

        // Nothing fits under a ceiling already reached.
        const auto none = memory.lockSoft (256 * megabyte, 4096);
        // The page locked above already fills the 4096-byte ceiling, so the call must lock
        // nothing, fail and report that it held back.
        if (none.ok || none.lockedBytes != 0 || ! none.heldBack)
            return "locked beyond a ceiling already reached";
        return "";
    });
}

TEST (MemoryLock, WithoutAnyLockAllowanceEverythingIsRefused)
{

    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string {
        if (! test::becomeUserWithLimit (RLIMIT_MEMLOCK, 0))
            return "cannot become a user with a lock limit of 0";
        auto& memory = MemoryLock::get();
        const auto privilege = memory.enableLockPrivilege();
        // With zero allowance the expected error is EPERM, unlike the ENOMEM the cases above
        // expect under an 8-megabyte limit.
        if (privilege.enabled || privilege.error != EPERM)
            return "privilege error " + std::to_string (privilege.error);
        const auto hard = memory.lockHard (256 * megabyte);
        const auto soft = memory.lockSoft (256 * megabyte, UINT64_MAX);
        // The soft lock must also report zero bytes, so it may not fall back to locking part of
        // the memory.
        if (hard.ok || hard.error != EPERM || soft.ok || soft.error != EPERM || soft.lockedBytes != 0)
            return "hard " + describe (hard) + ", soft ok=" + std::to_string (soft.ok) + " error=" + std::to_string (soft.error);
        return "";
    });
}

TEST (MemoryLock, ThePrivilegeStepRaisesTheSoftLimitToTheHardOne)
{
    // Root is needed only to set the limits and become unprivileged; the privilege step itself
    // runs as the unprivileged user.
    if (geteuid() != 0)
        GTEST_SKIP() << "dropping to another user needs root";

    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string {
        rlimit limit {};
        // An unprivileged process may raise its soft limit up to the hard one, so the step must
        // lift 2 megabytes to 6.
        limit.rlim_cur = 2 * megabyte;
        limit.rlim_max = 6 * megabyte;
        if (setrlimit (RLIMIT_MEMLOCK, &limit) != 0 || ! test::becomeUnprivileged())
            return "cannot set up the limits";
        const auto privilege = MemoryLock::get().enableLockPrivilege();
        // Read back from the kernel so the check covers the real limit, not only what
        // enableLockPrivilege reports.
        getrlimit (RLIMIT_MEMLOCK, &limit);
        if (limit.rlim_cur != 6 * megabyte || privilege.limitBytes != 6 * megabyte)
            return "soft limit is " + std::to_string (limit.rlim_cur);
        return "";
    });
}
} // namespace zq::platform
