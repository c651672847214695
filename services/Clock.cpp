#include "services/Clock.h"

namespace zq
{
namespace
{
std::atomic<Clock::Fake*> activeFake { nullptr };
}

juce::uint32 Clock::milliseconds()
{
    if (auto* fake = activeFake.load())
        return fake->now();
    return juce::Time::getMillisecondCounter();
}

Clock::Fake::Fake (juce::uint32 startMs) : nowMs (startMs), previous (activeFake.load())
{
    activeFake = this;
}

Clock::Fake::~Fake()
{
    activeFake = previous;
}
} // namespace zq
