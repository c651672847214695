/*
 * Keeps a decaying held peak for up to two channels of a pass-through node. prepareToPlay turns
 * the block length into a per-block decay factor so the held level halves every 300 ms.
 * processBlock multiplies each held peak by that factor, raises it to the block's largest sample
 * magnitude, and stores it in atomics that the channel strip reads. While active is false, blocks
 * leave the peaks untouched.
 */
#include "engine/PeakMeterProcessor.h"

#include "engine/NodeLayout.h"

#include <cmath>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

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
    // Unknown sizes fall back to a 5 ms block. At 48000 Hz and 480 samples a block is 10 ms, so
    // there are 30 blocks per 300 ms and decay is 0.5^(1/30), about 0.977.
    const double blockSeconds = (blockSize > 0 && sampleRate > 0.0) ? (double) blockSize / sampleRate : 0.005;
    const double blocksPer300ms = 0.3 / blockSeconds;
    // For blocks longer than 300 ms the exponent is capped at 1, so the held peak halves each
    // block.
    decay = (float) std::pow (0.5, 1.0 / juce::jmax (1.0, blocksPer300ms));
}

namespace
{
// The largest magnitude of a run of samples in one pass, four at a time.
float largestMagnitude (const float* samples, int numSamples) noexcept
{
    int i = 0;
    float largest = 0.0f;
   #if defined(__SSE2__)
    // ANDing with a mask of every bit except the sign bit gives each float's magnitude.
    const __m128 magnitudeBits = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
    __m128 fours = _mm_setzero_ps();
    for (; i + 4 <= numSamples; i += 4)
        fours = _mm_max_ps (fours, _mm_and_ps (_mm_loadu_ps (samples + i), magnitudeBits));
    alignas (16) float lanes[4];
    _mm_store_ps (lanes, fours);
    largest = juce::jmax (juce::jmax (lanes[0], lanes[1]), juce::jmax (lanes[2], lanes[3]));
   #endif
    // Finishes the 0 to 3 leftover samples, or every sample when SSE2 is absent.
    for (; i < numSamples; ++i)
        largest = juce::jmax (largest, std::abs (samples[i]));
    return largest;
}
} // namespace

void PeakMeterProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    if (! active.load (std::memory_order_relaxed))
        return;

    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    for (int ch = 0; ch < juce::jmin (numChannels, 2); ++ch)
    {
        // A buffer flagged clear is silent without reading it.
        const float level = numSamples > 0 && ! buffer.hasBeenCleared()
                                ? largestMagnitude (buffer.getReadPointer (ch), numSamples)
                                : 0.0f;
        const float held = peak[ch].load (std::memory_order_relaxed) * decay;
        peak[ch].store (juce::jmax (held, level), std::memory_order_relaxed);
    }

    // A mono buffer mirrors channel 0 into channel 1, so both readouts match.
    if (numChannels == 1)
        peak[1].store (peak[0].load (std::memory_order_relaxed), std::memory_order_relaxed);
}
} // namespace zq
