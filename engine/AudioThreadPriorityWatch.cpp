#include "engine/AudioThreadPriorityWatch.h"

#include "platform/ThreadControl.h"
#include "services/AppLog.h"

#include <algorithm>

namespace zq
{
using platform::ThreadControl;

void AudioThreadPriorityWatch::tick (const std::vector<uint32_t>& droppedThreadIds, uint32_t audioThreadId,
                                     juce::int32 callbackCount)
{
    const bool callbacksMoved = callbackCount != lastCallbackCount;
    lastCallbackCount = callbackCount;

    if (audioThreadId == 0)
        return;
    if (audioThreadId != watchedThread)
        startWatching (audioThreadId);

    if (std::find (droppedThreadIds.begin(), droppedThreadIds.end(), audioThreadId) != droppedThreadIds.end())
    {
        noteDrop();
        return;
    }
    if (! withoutRealtime || checkRegained())
        return;

    // A stuck call holds the thread: no blocks while it lasts.
    steadyTicks = callbacksMoved ? steadyTicks + 1 : 0;
    if (steadyTicks >= steadyTicksBeforeRegain && regain.load() == Regain::none)
    {
        steadyTicks = 0;
        regain.store (Regain::asked);
    }
}

// A new device start may call back on another thread, which the affinity
// setter has set up afresh.
void AudioThreadPriorityWatch::startWatching (uint32_t threadId)
{
    watchedThread = threadId;
    withoutRealtime = false;
    steadyTicks = 0;
    regain.store (Regain::none);
}

void AudioThreadPriorityWatch::noteDrop()
{
    if (! withoutRealtime)
        log ("[Priority] The audio thread " + juce::String ((juce::int64) watchedThread)
             + " runs without real-time priority: dropouts are likely. It gets real-time priority back once the "
               "audio has run steadily for " + juce::String (steadyTicksBeforeRegain) + " s.");
    withoutRealtime = true;
    steadyTicks = 0;
    regain.store (Regain::none);
}

// True when the thread has real-time scheduling again (said in the log).
bool AudioThreadPriorityWatch::checkRegained()
{
    auto& threads = ThreadControl::get();
    if (regain.load() == Regain::refused)
    {
        // The system lets no thread of this process raise itself: the
        // service that granted it before may grant it again.
        regain.store (Regain::none);
        const auto grant = threads.requestTimeCriticalFromService (watchedThread);
        log (platform::RealtimeKit::describe (watchedThread, grant));
    }
    else if (regain.load() == Regain::granted)
    {
        regain.store (Regain::none);
    }

    if (threads.getPriorityOfThreadId (watchedThread) != ThreadControl::timeCriticalPriority)
        return false;

    withoutRealtime = false;
    steadyTicks = 0;
    log ("[Priority] The audio thread " + juce::String ((juce::int64) watchedThread)
         + " has real-time priority again.");
    return true;
}

void AudioThreadPriorityWatch::regainIfAsked() noexcept
{
    auto expected = Regain::asked;
    if (regain.load (std::memory_order_relaxed) != Regain::asked
        || ! regain.compare_exchange_strong (expected, Regain::trying))
        return;
    const bool granted = ThreadControl::get().setCurrentThreadTimeCritical().ok;
    regain.store (granted ? Regain::granted : Regain::refused);
}
} // namespace zq
