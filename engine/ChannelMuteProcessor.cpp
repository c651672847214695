/*
 * Mutes a stereo pass-through channel with a gain ramp rather than a jump. processBlock reads the
 * atomic muted flag each block and retargets the smoothed gain to 0 or 1; while the gain moves,
 * applyRamp multiplies by it sample by sample, and once it settles, unity passes the buffer
 * untouched and zero clears it. prepareToPlay sets the ramp length and sizes the gain table used
 * by applyRamp.
 */
#include "engine/ChannelMuteProcessor.h"

#include "engine/NodeLayout.h"

#include <cmath>

namespace zq
{
namespace
{
bool nearlyEqual (float a, float b)
{
    return std::abs (a - b) <= 1.0e-6f;
}
} // namespace

ChannelMuteProcessor::ChannelMuteProcessor()
    : InternalProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    gain.setCurrentAndTargetValue (1.0f);
}

ChannelMuteProcessor::~ChannelMuteProcessor() = default;

const juce::String ChannelMuteProcessor::getName() const
{
    return "ZQ Channel Mute";
}

bool ChannelMuteProcessor::isBusesLayoutSupported (const BusesLayout& layout) const
{
    return isPassThroughLayout (layout);
}

void ChannelMuteProcessor::prepareToPlay (double sampleRate, int blockSize)
{
    // The ramp spans sampleRate × rampSeconds samples, floored; a zero rate gives no ramp, so a
    // change lands at once.
    const int rampLength = juce::jmax (0, (int) std::floor (sampleRate * rampSeconds));
    gain.reset (rampLength);
    // Snaps to the present state, so the first block after preparing does not fade.
    gain.setCurrentAndTargetValue (muted.load() ? 0.0f : 1.0f);
    // Twice the block size, at least 256, so a block somewhat longer than prepared still takes the
    // vector path.
    gainRamp.assign ((size_t) juce::jmax (256, 2 * blockSize), 0.0f);
}

void ChannelMuteProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const float target = muted.load (std::memory_order_relaxed) ? 0.0f : 1.0f;
    if (! nearlyEqual (target, gain.getTargetValue()))
        gain.setTargetValue (target);

    const int numSamples = buffer.getNumSamples();
    if (numSamples < 1 || buffer.getNumChannels() < 1)
        return;

    // Each sample takes one step of the smoother, so the ramp advances by exactly the block's
    // length.
    if (gain.isSmoothing())
    {
        applyRamp (buffer, numSamples);
        return;
    }

    const float g = gain.getCurrentValue();
    if (g == 1.0f)
        return;

    // A settled zero clears the buffer; a buffer already cleared skips the multiply.
    if (g <= 0.0f)
        buffer.clear();
    else if (! buffer.hasBeenCleared())
        buffer.applyGain (g);
}

void ChannelMuteProcessor::applyRamp (juce::AudioBuffer<float>& buffer, int numSamples)
{
    const int numChannels = buffer.getNumChannels();

    if ((int) gainRamp.size() >= numSamples)
    {
        for (int i = 0; i < numSamples; ++i)
            gainRamp[(size_t) i] = gain.getNextValue();

        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::multiply (buffer.getWritePointer (ch), gainRamp.data(), numSamples);
        return;
    }

    // A block longer than prepared: same gains, computed sample by sample.
    auto* const* channels = buffer.getArrayOfWritePointers();
    for (int i = 0; i < numSamples; ++i)
    {
        const float g = gain.getNextValue();
        for (int ch = 0; ch < numChannels; ++ch)
            channels[ch][i] *= g;
    }
}
} // namespace zq
