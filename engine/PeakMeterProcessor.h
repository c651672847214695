#pragma once

#include "engine/InternalProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

namespace zq
{
// A decaying per-channel peak detector: the held peak halves every 300 ms and
// jumps to any louder block. The channel strip reads `peak` without a lock.
class PeakMeterProcessor final : public InternalProcessor
{
public:
    PeakMeterProcessor();
    ~PeakMeterProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int blockSize) override;
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    bool isBusesLayoutSupported (const BusesLayout& layout) const override;

    // Factor applied to the held peak once per block.
    float decay = 0.99f;
    // Held peak magnitude of channels 0 and 1 (linear, 1.0 = full scale).
    std::atomic<float> peak[2] { { 0.0f }, { 0.0f } };
    // While false the meter does nothing and keeps its last peaks.
    std::atomic<bool> active { true };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PeakMeterProcessor)
};
} // namespace zq
