#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

namespace zq
{
// A decaying per-channel peak detector: the held peak halves every 300 ms and
// jumps to any louder block. The channel strip reads `peak` without a lock.
class PeakMeterProcessor : public juce::AudioProcessor
{
public:
    PeakMeterProcessor();
    ~PeakMeterProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int blockSize) override;
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool hasEditor() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return "Default"; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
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
