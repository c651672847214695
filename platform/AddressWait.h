#pragma once

#include <atomic>
#include <cstdint>

namespace zq::platform
{
// Sleeping on a 32-bit word until another thread changes it, the way worker
// threads wait for the next batch without holding a lock. The word must be a
// sequence that only ever moves on (increment it before waking): a waiter
// compares against the value it last saw, so a wake that comes before the
// wait starts is never lost.
//
// The kernel compares 32 bits only. A 64-bit counter is waited on through its
// low half, the half every increment changes: its low half comes round to the
// value a waiter saw only after 2^32 increments, far more than can happen
// between a waiter's last look at the counter and its sleep.
class AddressWait
{
public:
    // Sleeps while word still holds expected. Returns true when woken, when
    // the word already differed, or on a spurious wake-up (the caller checks
    // the word again); false only when timeoutMs (>= 0) passed first. A
    // negative timeoutMs waits without limit.
    static bool waitWhileEqual (const std::atomic<uint32_t>& word, uint32_t expected, int timeoutMs = -1) noexcept;

    // The same with a time-out in microseconds (>= 0).
    static bool waitWhileEqualMicros (const std::atomic<uint32_t>& word, uint32_t expected, int64_t timeoutMicros) noexcept;

    // The same on a 64-bit counter that only ever grows by increments.
    static bool waitWhileEqual (const std::atomic<uint64_t>& counter, uint64_t expected, int timeoutMs = -1) noexcept;

    // The same until a point of the monotonic clock (CLOCK_MONOTONIC, in
    // nanoseconds): an absolute deadline does not drift with the time spent
    // getting to the call.
    static bool waitWhileEqualUntil (const std::atomic<uint64_t>& counter, uint64_t expected,
                                     int64_t deadlineNanoseconds) noexcept;

    // Wakes every thread sleeping on word.
    static void wakeAll (std::atomic<uint32_t>& word) noexcept;
    static void wakeAll (std::atomic<uint64_t>& counter) noexcept;

    // Wakes up to count threads sleeping on word (which ones is the
    // system's choice); the others sleep on.
    static void wakeSome (std::atomic<uint32_t>& word, int count) noexcept;
    static void wakeSome (std::atomic<uint64_t>& counter, int count) noexcept;
};
} // namespace zq::platform
