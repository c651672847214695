/*
 * Turns listener reports into edit notices. A report raises one of two atomic flags unless a
 * ScopedHostCall is alive, and a 250 ms message-thread timer takes the flags. A gesture or a
 * non-parameter state change sets edited and counts at once. A bare value or program report sets
 * reported, which counts only if a fresh picture of program and parameter values differs from the
 * stored one. Pictures are kept per watched processor and retaken on every look and on
 * acceptCurrentState.
 */
#include "engine/PluginEditWatch.h"

#include <cmath>

namespace zq
{
namespace
{
bool isMeter (juce::AudioProcessorParameter::Category category)
{
    using Category = juce::AudioProcessorParameter::Category;
    switch (category)
    {
        case Category::inputMeter:
        case Category::outputMeter:
        case Category::compressorLimiterGainReductionMeter:
        case Category::expanderGateGainReductionMeter:
        case Category::analysisMeter:
        case Category::otherMeter:
            return true;
        default:
            return false;
    }
}
} // namespace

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
    // Removing first keeps a second watch call from adding the listener twice.
    processor.removeListener (this);
    processor.addListener (this);
    pictures[&processor] = pictureOf (processor);
    // Started with the first plug-in, which needs the message loop anyway.
    if (! isTimerRunning())
        startTimer (pollIntervalMs);
}

void PluginEditWatch::unwatch (juce::AudioProcessor& processor)
{
    processor.removeListener (this);
    pictures.erase (&processor);
}

void PluginEditWatch::acceptCurrentState (juce::AudioProcessor& processor)
{
    // A processor that is not watched is ignored.
    if (auto found = pictures.find (&processor); found != pictures.end())
        found->second = pictureOf (processor);
}

// Reads the host's copies of the values: no call into the plug-in.
PluginEditWatch::Picture PluginEditWatch::pictureOf (juce::AudioProcessor& processor)
{
    Picture picture;
    picture.program = processor.getCurrentProgram();
    const auto* bypass = processor.getBypassParameter();
    for (auto* parameter : processor.getParameters())
        if (parameter != bypass && parameter->isAutomatable() && ! isMeter (parameter->getCategory()))
            picture.values.push_back (parameter->getValue());
    return picture;
}

bool PluginEditWatch::Picture::operator== (const Picture& other) const
{
    if (program != other.program || values.size() != other.values.size())
        return false;
    for (size_t i = 0; i < values.size(); ++i)
        if (std::abs (values[i] - other.values[i]) > 1.0e-6f)
            return false;
    return true;
}

// Any thread: plain atomic loads and stores, no lock, no allocation.
void PluginEditWatch::raise (std::atomic<bool>& flag)
{
    // A report that arrives while any ScopedHostCall is alive is dropped, not deferred.
    if (hostCalls.load (std::memory_order_relaxed) == 0)
        flag.store (true, std::memory_order_relaxed);
}

void PluginEditWatch::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details)
{
    // nonParameterStateChanged is checked first, so a report carrying both bits counts as an edit.
    if (details.nonParameterStateChanged)
        raise (edited);
    else if (details.programChanged)
        raise (reported);
}

bool PluginEditWatch::anyPictureChanged()
{
    bool changed = false;
    for (auto& [processor, picture] : pictures)
    {
        auto now = pictureOf (*processor);
        // Every picture is retaken even after a difference is found, so each one matches the
        // present state.
        changed = changed || ! (now == picture);
        picture = std::move (now);
    }
    return changed;
}

void PluginEditWatch::timerCallback()
{
    takeReports();
}

void PluginEditWatch::takeReports()
{
    // Both flags are cleared before the look, so reports that arrive during it wait for the next
    // tick.
    const bool lookAgain = reported.exchange (false, std::memory_order_relaxed);
    bool edit = edited.exchange (false, std::memory_order_relaxed);
    if (edit || lookAgain)
        edit = anyPictureChanged() || edit;
    if (edit && onEdited)
        onEdited();
}

PluginEditWatch::ScopedHostCall::ScopedHostCall (PluginEditWatch& watchToUse)
    : watch (watchToUse)
{
    watch.hostCalls.fetch_add (1, std::memory_order_relaxed);
}

PluginEditWatch::ScopedHostCall::~ScopedHostCall()
{
    watch.hostCalls.fetch_sub (1, std::memory_order_relaxed);
}
} // namespace zq
