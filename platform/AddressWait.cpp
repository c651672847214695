/*
 * Linux futex calls behind AddressWait: each wait hands the kernel the word's address and the
 * value last seen, and the kernel sleeps only while the word still holds it. 64-bit counters are
 * waited on and woken through their low 32 bits, located by byte order. Waits return false only on
 * a time-out; every other outcome, including a word that had already moved, returns true so the
 * caller looks again.
 */
#include "platform/AddressWait.h"

#include <cerrno>
#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zq::platform
{
namespace
{
// The casts below reinterpret the atomic as its plain integer; these checks make the build fail
// where that layout does not hold.
static_assert (sizeof (std::atomic<uint32_t>) == sizeof (uint32_t)
                   && std::atomic<uint32_t>::is_always_lock_free,
               "the kernel must see the atomic word as a plain 32-bit integer");

uint32_t* addressOf (const std::atomic<uint32_t>& word) noexcept
{
    return reinterpret_cast<uint32_t*> (const_cast<std::atomic<uint32_t>*> (&word));
}

static_assert (sizeof (std::atomic<uint64_t>) == sizeof (uint64_t)
                   && std::atomic<uint64_t>::is_always_lock_free,
               "the kernel must see the atomic counter as a plain 64-bit integer");

// The low half of a 64-bit counter, where the kernel can compare it.
uint32_t* lowHalfOf (const std::atomic<uint64_t>& counter) noexcept
{
    auto* bytes = reinterpret_cast<char*> (const_cast<std::atomic<uint64_t>*> (&counter));
   #if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // On a big-endian machine the low half is the second four bytes.
    bytes += sizeof (uint32_t);
   #endif
    return reinterpret_cast<uint32_t*> (bytes);
}

long futex (uint32_t* address, int operation, uint32_t value, const timespec* timeout) noexcept
{
    return syscall (SYS_futex, address, operation, value, timeout, nullptr, 0);
}

bool waitOn (uint32_t* address, uint32_t expected, int timeoutMs) noexcept
{
    timespec relative {};
    const timespec* timeout = nullptr;
    // A negative time-out leaves the pointer null, which the kernel takes as no limit.
    if (timeoutMs >= 0)
    {
        relative.tv_sec = timeoutMs / 1000;
        // Example: 2500 ms becomes 2 s and 500000000 ns.
        relative.tv_nsec = (long) (timeoutMs % 1000) * 1000000L;
        timeout = &relative;
    }

    // Private futex: only threads of this process share the wait queue, matching the private wakes
    // below.
    if (futex (address, FUTEX_WAIT_PRIVATE, expected, timeout) == 0)
        return true;

    // EAGAIN: the word had moved on already; EINTR: a signal; both mean
    // "look again". Only a time-out is reported as such.
    return errno != ETIMEDOUT;
}
} // namespace

bool AddressWait::waitWhileEqual (const std::atomic<uint32_t>& word, uint32_t expected, int timeoutMs) noexcept
{
    return waitOn (addressOf (word), expected, timeoutMs);
}

bool AddressWait::waitWhileEqual (const std::atomic<uint64_t>& counter, uint64_t expected, int timeoutMs) noexcept
{
    // The high half is compared here, the low half by the kernel as it sleeps.
    if (counter.load (std::memory_order_seq_cst) != expected)
        return true;
    // Truncating expected keeps its low 32 bits, the half the kernel compares.
    return waitOn (lowHalfOf (counter), (uint32_t) expected, timeoutMs);
}

bool AddressWait::waitWhileEqualUntil (const std::atomic<uint64_t>& counter, uint64_t expected,
                                       int64_t deadlineNanoseconds) noexcept
{
    if (counter.load (std::memory_order_seq_cst) != expected)
        return true;

    // The bitset wait is the one futex wait that takes an absolute time, on
    // the monotonic clock unless told otherwise.
    timespec deadline {};
    // Example: 1500000000 ns splits into 1 s and 500000000 ns.
    deadline.tv_sec = (time_t) (deadlineNanoseconds / 1000000000);
    deadline.tv_nsec = (long) (deadlineNanoseconds % 1000000000);
    if (syscall (SYS_futex, lowHalfOf (counter), FUTEX_WAIT_BITSET_PRIVATE, (uint32_t) expected, &deadline, nullptr,
                 FUTEX_BITSET_MATCH_ANY) == 0)
        return true;
    return errno != ETIMEDOUT;
}

bool AddressWait::waitWhileEqualMicros (const std::atomic<uint32_t>& word, uint32_t expected, int64_t timeoutMicros) noexcept
{
    timespec relative {};
    relative.tv_sec = (time_t) (timeoutMicros / 1000000);
    // Example: 1500 us becomes 0 s and 1500000 ns.
    relative.tv_nsec = (long) (timeoutMicros % 1000000) * 1000L;

    if (futex (addressOf (word), FUTEX_WAIT_PRIVATE, expected, &relative) == 0)
        return true;
    return errno != ETIMEDOUT;
}

void AddressWait::wakeAll (std::atomic<uint32_t>& word) noexcept
{
    // INT_MAX as the count wakes every sleeper.
    futex (addressOf (word), FUTEX_WAKE_PRIVATE, (uint32_t) INT_MAX, nullptr);
}

void AddressWait::wakeSome (std::atomic<uint32_t>& word, int count) noexcept
{
    // A count of zero or less makes no call at all.
    if (count > 0)
        futex (addressOf (word), FUTEX_WAKE_PRIVATE, (uint32_t) count, nullptr);
}

void AddressWait::wakeAll (std::atomic<uint64_t>& counter) noexcept
{
    futex (lowHalfOf (counter), FUTEX_WAKE_PRIVATE, (uint32_t) INT_MAX, nullptr);
}

void AddressWait::wakeSome (std::atomic<uint64_t>& counter, int count) noexcept
{
    if (count > 0)
        futex (lowHalfOf (counter), FUTEX_WAKE_PRIVATE, (uint32_t) count, nullptr);
}
} // namespace zq::platform
