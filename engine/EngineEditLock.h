#pragma once

#include "services/StuckAudio.h"

#include <juce_core/juce_core.h>

namespace zq
{
class RackEngine;

// The engine lock for a change the message thread makes to what the block
// road reads (the channel list, a slot's plug-in, a route, a physical
// channel), entered only while the blocks that hold it come and go. A block
// stuck for good inside a plug-in's process call holds that lock for ever,
// and the window must keep answering: when one block has held it for half a
// second, the change is not made, the log says which, and the engineer is
// told once per stuck block. While that same block is still inside, later
// changes wait for it only briefly.
//
// A healthy block holds the lock for a few milliseconds; on a rack loaded
// to the edge of its period the gaps between blocks are short, so the lock
// is tried often and waited for as long as blocks keep beginning.
class EngineEditLock
{
public:
    static constexpr int patienceMs = StuckAudio::patienceMs;
    static constexpr int stuckPatienceMs = 20;

    // what names the change for the log ("Adding a channel").
    EngineEditLock (RackEngine& engine, const juce::String& what);
    ~EngineEditLock();

    bool isHeld() const noexcept { return held; }

private:
    bool enterWhileBlocksMove (const RackEngine& engine);
    void refuse (RackEngine& engine, const juce::String& what);

    const juce::CriticalSection& lock;
    bool held = false;

    JUCE_DECLARE_NON_COPYABLE (EngineEditLock)
};
} // namespace zq
