#pragma once

#include <juce_core/juce_core.h>

namespace zq::platform
{
// A critical section entered only when it comes free within a bound, polled
// without blocking: for the message thread, when the one holding the lock
// may never let it go (a block stuck for good inside a plug-in's process
// call holds the audio callback's lock for ever). Left when destroyed.
class BoundedLock
{
public:
    BoundedLock (const juce::CriticalSection& lock, int boundMs);
    ~BoundedLock();

    bool isHeld() const noexcept { return held; }

private:
    const juce::CriticalSection& lock;
    bool held = false;

    JUCE_DECLARE_NON_COPYABLE (BoundedLock)
};
} // namespace zq::platform
