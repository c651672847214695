#pragma once

#include <juce_core/juce_core.h>

namespace zq
{
// The deterministic signals the rack can be fed instead of its live inputs,
// so that two benchmark runs hear exactly the same thing: pink noise from a
// fixed seed, a 1 kHz sine and a train of impulses every 100 ms.
//
// Audio thread only. Each signal keeps its own state, and only the state of
// the signal being generated advances, so switching away and back continues
// where that signal left off.
class TestSignalGenerator
{
public:
    // The values of RackEngine::testSignal.
    enum Kind : juce::uint32
    {
        off = 0,
        pinkNoise = 1,
        sine1kHz = 2,
        impulses = 3 // any other non-zero value gives impulses too
    };

    static constexpr juce::uint64 initialNoiseSeed = 0x5EED1234;
    static constexpr float pinkNoiseGain = 0.06f;
    static constexpr float sineGain = 0.1f;
    static constexpr double sineFrequencyHz = 1000.0;
    static constexpr float impulseLevel = 0.3f;
    static constexpr double impulseIntervalSeconds = 0.1;

    // Writes numSamples of the chosen signal into destination. Off writes
    // nothing.
    void generate (juce::uint32 kind, float* destination, int numSamples, double sampleRate) noexcept;

    void generatePinkNoise (float* destination, int numSamples) noexcept;
    void generateSine (float* destination, int numSamples, double sampleRate) noexcept;
    void generateImpulses (float* destination, int numSamples, double sampleRate) noexcept;

    // One step of the 48-bit linear congruential noise source: white noise
    // in [-1, 1).
    float nextWhiteNoise() noexcept;

    // Pink-noise filter state b0..b6.
    float pinkState[7] {};
    double sinePhase = 0.0;
    int impulseCounter = 0;
    juce::uint64 noiseSeed = initialNoiseSeed;
};
} // namespace zq
