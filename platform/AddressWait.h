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
// The word is a dedicated 32-bit counter on purpose: the kernel compares 32
// bits only, and the low half of a 64-bit counter can come round to the same
// value.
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

    // Wakes every thread sleeping on word.
    static void wakeAll (std::atomic<uint32_t>& word) noexcept;

    // Wakes up to count threads sleeping on word (which ones is the
    // system's choice); the others sleep on.
    static void wakeSome (std::atomic<uint32_t>& word, int count) noexcept;
};
} // namespace zq::platform
