/*
 * Reads the real counter from the framework's millisecond counter.
 */
#include "platform/MillisecondClock.h"

namespace zq::platform
{
juce::uint32 MillisecondClock::now() const noexcept
{
    return juce::Time::getMillisecondCounter();
}
} // namespace zq::platform
