#pragma once

#include "engine/AudioThreadPriorityWatch.h"
#include <juce_audio_devices/juce_audio_devices.h>
#include <atomic>

namespace zq
{
// Counts the device's blocks for the loss detection (a device that stays
// open but stops calling back shows as a count that stands still) and
// its starts, after each of which it settles again. As the device's last
// callback it also lets the audio thread take its real-time scheduling
// back, at the end of a block.
class HeartbeatCallback final : public juce::AudioIODeviceCallback
{
public:
    HeartbeatCallback (std::atomic<juce::int32>& blockCounter, std::atomic<juce::int32>& startCounter,
                       AudioThreadPriorityWatch& watch) noexcept
        : blocks (&blockCounter), starts (&startCounter), priorityWatch (&watch)
    {
    }

    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                           float* const* outputChannelData, int numOutputChannels,
                                           int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice*) override;
    void audioDeviceStopped() override {}

private:
    std::atomic<juce::int32>* const blocks;
    std::atomic<juce::int32>* const starts;
    AudioThreadPriorityWatch* const priorityWatch;

    JUCE_DECLARE_NON_COPYABLE (HeartbeatCallback)
};
} // namespace zq
