#pragma once

#include "platform/BoundedLock.h"

#include <juce_core/juce_core.h>

namespace zq
{
class RackEngine;

// The engine lock for a change the message thread makes to what the block
// road reads (the channel list, a slot's plug-in, a route, a physical
// channel), entered only when it comes free within a bound. A block stuck
// for good inside a plug-in's process call holds that lock for ever, and
// the window must keep answering: the change is then not made, the log says
// which, and the engineer is told once per stuck block. While that same
// block is still inside, later changes wait for it only briefly.
//
// A healthy block holds the lock for a few milliseconds; half a second is
// a block that is not coming out.
class EngineEditLock
{
public:
    static constexpr int patienceMs = 500;
    static constexpr int stuckPatienceMs = 20;

    // what names the change for the log ("adding a channel").
    EngineEditLock (RackEngine& engine, const juce::String& what);

    bool isHeld() const noexcept { return lock.isHeld(); }

private:
    static int patienceFor (const RackEngine& engine);
    void refuse (RackEngine& engine, const juce::String& what);

    platform::BoundedLock lock;

    JUCE_DECLARE_NON_COPYABLE (EngineEditLock)
};
} // namespace zq
