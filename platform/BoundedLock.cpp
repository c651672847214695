/*
 * Polls tryEnter once a millisecond until the lock is entered or the bound runs out.
 */
#include "platform/BoundedLock.h"

namespace zq::platform
{
BoundedLock::BoundedLock (const juce::CriticalSection& criticalSection, int boundMs) : lock (criticalSection)
{
    // A negative bound acts as zero: a single try.
    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, boundMs);
    while (! (held = lock.tryEnter()) && juce::Time::getMillisecondCounter() < until)
        juce::Thread::sleep (1);
}

BoundedLock::~BoundedLock()
{
    if (held)
        lock.exit();
}
} // namespace zq::platform
