#include "engine/PeakMeterProcessor.h"

#include "engine/NodeLayout.h"

#include <cmath>

namespace zq
{
PeakMeterProcessor::PeakMeterProcessor()
    : InternalProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
}

PeakMeterProcessor::~PeakMeterProcessor() = default;

const juce::String PeakMeterProcessor::getName() const
{
    return "ZQ Peak Meter";
}

bool PeakMeterProcessor::isBusesLayoutSupported (const BusesLayout& layout) const
{
    return isPassThroughLayout (layout);
}

void PeakMeterProcessor::prepareToPlay (double sampleRate, int blockSize)
{
    const double blockSeconds = (blockSize > 0 && sampleRate > 0.0) ? (double) blockSize / sampleRate : 0.005;
    const double blocksPer300ms = 0.3 / blockSeconds;
    decay = (float) std::pow (0.5, 1.0 / juce::jmax (1.0, blocksPer300ms));
}

void PeakMeterProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    if (! active.load (std::memory_order_relaxed))
        return;

    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    for (int ch = 0; ch < juce::jmin (numChannels, 2); ++ch)
    {
        // getMagnitude answers 0 for a buffer flagged clear without reading it.
        const float level = numSamples > 0 ? buffer.getMagnitude (ch, 0, numSamples) : 0.0f;
        const float held = peak[ch].load (std::memory_order_relaxed) * decay;
        peak[ch].store (juce::jmax (held, level), std::memory_order_relaxed);
    }

    if (numChannels == 1)
        peak[1].store (peak[0].load (std::memory_order_relaxed), std::memory_order_relaxed);
}
} // namespace zq
