/*
 * Serves the millisecond counter from the newest live fake if there is one, otherwise from the
 * framework's real counter.
 */
#include "services/Clock.h"

namespace zq
{
namespace
{
std::atomic<Clock::Fake*> activeClockFake { nullptr };
}

juce::uint32 Clock::milliseconds()
{
    if (auto* fake = activeClockFake.load())
        return fake->now();
    return juce::Time::getMillisecondCounter();
}

// Keeps the fake it displaces, so that its destructor can restore it.
Clock::Fake::Fake (juce::uint32 startMs) : nowMs (startMs), previous (activeClockFake.load())
{
    activeClockFake = this;
}

Clock::Fake::~Fake()
{
    activeClockFake = previous;
}
} // namespace zq
