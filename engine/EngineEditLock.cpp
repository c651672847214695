#include "engine/EngineEditLock.h"

#include "engine/RackEngine.h"
#include "services/StuckAudio.h"

#include <chrono>
#include <thread>

namespace zq
{
EngineEditLock::EngineEditLock (RackEngine& engine, const juce::String& what) : lock (engine.getCallbackLock())
{
    held = enterWhileBlocksMove (engine);
    if (held)
        engine.blockStuckAtRefusal.reset();
    else
        refuse (engine, what);
}

EngineEditLock::~EngineEditLock()
{
    if (held)
        lock.exit();
}

// The lock comes free between blocks: a count of begun blocks that moves
// says the one holding it now is not the one seen before.
bool EngineEditLock::enterWhileBlocksMove (const RackEngine& engine)
{
    using Clock = std::chrono::steady_clock;
    const auto patience = std::chrono::milliseconds (engine.isRefusedBlockStillInside() ? stuckPatienceMs : patienceMs);
    auto blocks = engine.blocksBegun.load (std::memory_order_acquire);
    auto giveUpAt = Clock::now() + patience;

    while (! lock.tryEnter())
    {
        if (const auto now = engine.blocksBegun.load (std::memory_order_acquire); now != blocks)
        {
            blocks = now;
            giveUpAt = Clock::now() + patience;
        }
        else if (Clock::now() >= giveUpAt)
        {
            return false;
        }
        std::this_thread::sleep_for (std::chrono::microseconds (100));
    }
    return true;
}

void EngineEditLock::refuse (RackEngine& engine, const juce::String& what)
{
    const bool sameBlock = engine.isRefusedBlockStillInside();
    engine.blockStuckAtRefusal = engine.blocksBegun.load (std::memory_order_acquire);
    StuckAudio::refuse (what, ! sameBlock);
    // Views that showed the change as asked read the rack again.
    engine.announceChange();
}
} // namespace zq
