#pragma once

#include "engine/InternalProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <vector>

namespace zq
{
// The channel's mute: a short linear ramp (8 ms) to silence and back instead of
// a hard cut, so muting a live channel does not click.
class ChannelMuteProcessor final : public InternalProcessor
{
public:
    ChannelMuteProcessor();
    ~ChannelMuteProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int blockSize) override;
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    bool isBusesLayoutSupported (const BusesLayout& layout) const override;

    // The wanted state (true = silent): the channel's mute and the rack's
    // mute-enable lock together. Read once at the start of every block.
    std::atomic<bool> muted { false };

    static constexpr double rampSeconds = 0.008;

private:
    void applyRamp (juce::AudioBuffer<float>& buffer, int numSamples);

    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> gain;
    std::vector<float> gainRamp;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChannelMuteProcessor)
};
} // namespace zq
