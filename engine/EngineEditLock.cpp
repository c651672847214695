#include "engine/EngineEditLock.h"

#include "engine/RackEngine.h"
#include "services/Alerts.h"

namespace zq
{
EngineEditLock::EngineEditLock (RackEngine& engine, const juce::String& what)
    : lock (engine.getCallbackLock(), patienceFor (engine))
{
    if (isHeld())
        engine.blockStuckAtRefusal.reset();
    else
        refuse (engine, what);
}

int EngineEditLock::patienceFor (const RackEngine& engine)
{
    return engine.isRefusedBlockStillInside() ? stuckPatienceMs : patienceMs;
}

void EngineEditLock::refuse (RackEngine& engine, const juce::String& what)
{
    const bool sameBlock = engine.isRefusedBlockStillInside();
    engine.blockStuckAtRefusal = engine.blocksBegun.load (std::memory_order_acquire);

    juce::Logger::writeToLog ("[AUDIO] " + what + " not made: an audio block has been inside a plug-in's process call "
                              "for over " + juce::String (patienceMs) + " ms and holds the rack until it returns.");
    // Views that showed the change as asked read the rack again.
    engine.announceChange();

    if (! sameBlock)
        Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Audio stuck in a plugin"),
                            TRANS ("A plugin has not returned from its audio processing. Until it does, the rack "
                                   "can't change its channels, plugins or routes, and your last change was not "
                                   "made. Mute All, Bypass All, Save and Quit still work. If the audio doesn't come "
                                   "back, save the session and restart Zantoq Engineer Corvane."));
}
} // namespace zq
