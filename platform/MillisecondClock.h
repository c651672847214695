#pragma once

#include "platform/Replaceable.h"

#include <juce_core/juce_core.h>

namespace zq::platform
{
// The process-wide 32-bit millisecond counter (milliseconds since the system
// started; it wraps after about 49.7 days). Code that keeps deadlines on it
// compares unsigned differences, never the raw values.
//
// Tests swap in a fake through ScopedReplacement to start "just before the
// wrap" or to move time on without waiting.
class MillisecondClock : public Replaceable<MillisecondClock>
{
public:
    MillisecondClock() = default;
    virtual ~MillisecondClock() = default;

    virtual juce::uint32 now() const noexcept;

    // True while now lies before deadline, for deadlines less than 2^31 ms
    // (about 24.8 days) away: wrap-safe, unlike comparing the raw values.
    static bool isBefore (juce::uint32 now, juce::uint32 deadline) noexcept
    {
        return (juce::int32) (now - deadline) < 0;
    }

private:
    MillisecondClock (const MillisecondClock&) = delete;
    MillisecondClock& operator= (const MillisecondClock&) = delete;
};
} // namespace zq::platform
