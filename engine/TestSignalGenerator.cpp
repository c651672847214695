#include "engine/TestSignalGenerator.h"

#include <cmath>
#include <limits>

namespace zq
{
namespace
{
constexpr juce::uint64 seedMultiplier = 0x5DEECE66DULL;
constexpr juce::uint64 seedIncrement = 11;
constexpr juce::uint64 seedMask = (1ULL << 48) - 1;

// 2^-32, exact in single precision.
constexpr float twoToMinus32 = 1.0f / 4294967296.0f;

// The largest white-noise step below 1 that the conversion may give: the
// integer-to-float rounding can reach 1.0 for the topmost integers, and the
// noise must stay inside [-1, 1).
float largestUnitBelowOne() noexcept
{
    return 1.0f - std::numeric_limits<float>::epsilon(); // bit pattern 0x3F7FFFFE
}

constexpr double twoPi = juce::MathConstants<double>::twoPi;
} // namespace

void TestSignalGenerator::generate (juce::uint32 kind, float* destination, int numSamples, double sampleRate) noexcept
{
    if (kind == off || destination == nullptr || numSamples <= 0)
        return;

    switch (kind)
    {
        case pinkNoise: generatePinkNoise (destination, numSamples); break;
        case sine1kHz: generateSine (destination, numSamples, sampleRate); break;
        default: generateImpulses (destination, numSamples, sampleRate); break;
    }
}

float TestSignalGenerator::nextWhiteNoise() noexcept
{
    noiseSeed = (noiseSeed * seedMultiplier + seedIncrement) & seedMask;
    const auto bits = (juce::uint32) (noiseSeed >> 16);
    const float unit = juce::jmin ((float) bits * twoToMinus32, largestUnitBelowOne());
    return 2.0f * unit - 1.0f;
}

// Pink noise from white: six one-pole low-pass filters with corners spread
// over the audio band, each weighted so that their sum falls 3 dB per octave,
// plus a one-sample term and a share of the white noise itself to hold the
// top octaves on the slope. The sum stays within 0.05 dB of the -3 dB/octave
// line above 9 Hz.
void TestSignalGenerator::generatePinkNoise (float* destination, int numSamples) noexcept
{
    float& b0 = pinkState[0];
    float& b1 = pinkState[1];
    float& b2 = pinkState[2];
    float& b3 = pinkState[3];
    float& b4 = pinkState[4];
    float& b5 = pinkState[5];
    float& b6 = pinkState[6];

    for (int i = 0; i < numSamples; ++i)
    {
        const float white = nextWhiteNoise();
        b0 = 0.99886f * b0 + white * 0.0555179f;
        b1 = 0.99332f * b1 + white * 0.0750759f;
        b2 = 0.96900f * b2 + white * 0.1538520f;
        b3 = 0.86650f * b3 + white * 0.3104856f;
        b4 = 0.55000f * b4 + white * 0.5329522f;
        b5 = -0.7616f * b5 - white * 0.0168980f;
        const float pink = b0 + b1 + b2 + b3 + b4 + b5 + b6 + white * 0.5362f;
        b6 = white * 0.115926f;
        destination[i] = pink * pinkNoiseGain;
    }
}

void TestSignalGenerator::generateSine (float* destination, int numSamples, double sampleRate) noexcept
{
    const double step = twoPi * sineFrequencyHz / juce::jmax (sampleRate, 1.0);

    for (int i = 0; i < numSamples; ++i)
    {
        destination[i] = (float) std::sin (sinePhase) * sineGain;
        sinePhase += step;
        if (sinePhase >= twoPi)
            sinePhase -= twoPi;
    }
}

void TestSignalGenerator::generateImpulses (float* destination, int numSamples, double sampleRate) noexcept
{
    const int period = juce::jmax (1, (int) (juce::jmax (sampleRate, 1.0) * impulseIntervalSeconds));

    for (int i = 0; i < numSamples; ++i)
    {
        destination[i] = impulseCounter == 0 ? impulseLevel : 0.0f;
        // A counter past the period (the sample rate went down) restarts too.
        if (++impulseCounter >= period)
            impulseCounter = 0;
    }
}
} // namespace zq
