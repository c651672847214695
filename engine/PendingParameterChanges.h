#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

namespace zq
{
// Hears every parameter change of one plug-in that its processing has not
// been given yet. A plug-in takes parameter changes in its process call; a
// bypassed slot makes none, so a change made there waits until the rack
// hands it over before reading the plug-in's state. The bypass parameter is
// not counted: the rack sets it itself, and the plug-in's state does not
// hold it. Listens from construction to destruction; the processor must
// outlive it.
class PendingParameterChanges : private juce::AudioProcessorListener
{
public:
    explicit PendingParameterChanges (juce::AudioProcessor& processor);
    ~PendingParameterChanges() override;

    // True when a change came since the last call; clears the mark.
    bool take() noexcept;
    // Marks the changes taken as still waiting: no block could take them.
    void keepWaiting() noexcept;

private:
    // Any thread: a plain store, no lock, no allocation.
    void audioProcessorParameterChanged (juce::AudioProcessor*, int parameterIndex, float) override;
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}

    juce::AudioProcessor& processor;
    const int bypassIndex;
    std::atomic<bool> pending { false };

    JUCE_DECLARE_NON_COPYABLE (PendingParameterChanges)
};
} // namespace zq
