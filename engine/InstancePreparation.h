#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace zq
{
// Makes a freshly created plug-in instance ready for the audio path before it
// enters a channel's graph: its buses, a mono main bus for a mono channel,
// the user's default state, and a warm-up with silence. Each step calls into
// the plug-in's own code inside the crash guard, and an instance that faults
// is quarantined here, so no faulted plug-in ever reaches the graph. It needs
// only the formats and the processing setup, not the channel: the steps are
// kept apart from what the channel does with a ready instance.
class InstancePreparation
{
public:
    InstancePreparation (juce::AudioPluginFormatManager& formatManager, double sampleRate, int blockSize);

    // Each step answers false when the plug-in faulted; the instance is then
    // quarantined and the pointer null.

    // Enables all its buses and, for a mono channel, asks for a mono main
    // bus (one that refuses it keeps its default layout); a key input still
    // off is then asked for alone.
    bool setUpBuses (std::unique_ptr<juce::AudioPluginInstance>& instance, const juce::String& name,
                     bool monoMainBus) const;

    // On a fault the instance is given up for a fresh one without the
    // default; false when there is no usable fresh one.
    bool applyUserDefault (std::unique_ptr<juce::AudioPluginInstance>& instance,
                           const juce::PluginDescription& description, const juce::MemoryBlock& state) const;

    // Gives it the state it is to play with (a stored slot's), before it is
    // prepared: a plug-in whose latency follows its settings reports the
    // latency of that state from then on. context says what brought the
    // state back, for the log line of a fault.
    bool applyStoredState (std::unique_ptr<juce::AudioPluginInstance>& instance, const juce::String& name,
                           const juce::MemoryBlock& state, const char* context) const;

    // Prepares it and runs a few silent blocks: its own processing code runs
    // on the audio path next, unguarded.
    bool warmUp (std::unique_ptr<juce::AudioPluginInstance>& instance, const juce::String& name) const;

private:
    static bool enableAllBuses (juce::AudioPluginInstance& instance, const juce::String& name);
    static bool forceMonoMainBus (juce::AudioPluginInstance& instance, const juce::String& name);
    static bool switchOnKeyInput (juce::AudioPluginInstance& instance, const juce::String& name);
    std::unique_ptr<juce::AudioPluginInstance> createWithoutDefault (const juce::PluginDescription& description) const;

    juce::AudioPluginFormatManager& formatManager;
    const double sampleRate;
    const int blockSize;
};
} // namespace zq
