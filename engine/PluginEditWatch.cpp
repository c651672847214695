#include "engine/PluginEditWatch.h"

namespace zq
{
PluginEditWatch::PluginEditWatch (std::function<void()> callback)
    : onEdited (std::move (callback))
{
}

PluginEditWatch::~PluginEditWatch()
{
    stopTimer();
}

void PluginEditWatch::watch (juce::AudioProcessor& processor)
{
    processor.removeListener (this);
    processor.addListener (this);
    // Started with the first plug-in, which needs the message loop anyway.
    if (! isTimerRunning())
        startTimer (pollIntervalMs);
}

void PluginEditWatch::unwatch (juce::AudioProcessor& processor)
{
    processor.removeListener (this);
}

// Any thread: a plain store, no lock, no allocation.
void PluginEditWatch::noteChange()
{
    changed.store (true, std::memory_order_relaxed);
}

void PluginEditWatch::timerCallback()
{
    if (changed.exchange (false, std::memory_order_relaxed) && onEdited)
        onEdited();
}
} // namespace zq
