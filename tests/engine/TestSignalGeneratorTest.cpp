// The test signals: pink noise from a fixed 48-bit seed through a filter of
// six one-pole sections, a 1 kHz sine and impulses every 100 ms, each
// compared sample by sample with the formulas, and fed into the rack in place
// of the live inputs.

#include "RackTestSupport.h"

#include "engine/TestSignalGenerator.h"

#include <cmath>
#include <cstring>

namespace zq::test
{
namespace
{
float floatFromBits (juce::uint32 bits)
{
    float value;
    std::memcpy (&value, &bits, sizeof value);
    return value;
}

// The white noise the formulas give for a generator state: advance the seed,
// take its 32 bits above bit 16 as a fraction of 2^32, keep it below 1.
float whiteNoiseFor (juce::uint64& seed)
{
    seed = (seed * 0x5DEECE66DULL + 11) % (1ULL << 48);
    float unit = (float) (juce::uint32) (seed >> 16) * std::ldexp (1.0f, -32);
    unit = std::min (unit, floatFromBits (0x3F7FFFFE));
    return 2.0f * unit - 1.0f;
}

// The pink-noise filter (six weighted one-pole sections, a one-sample term and
// a share of the white noise) over that white noise, scaled by 0.06.
std::vector<float> pinkNoiseReference (int count)
{
    juce::uint64 seed = 0x5EED1234;
    float b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    std::vector<float> out;
    for (int i = 0; i < count; ++i)
    {
        const float white = whiteNoiseFor (seed);
        b0 = 0.99886f * b0 + 0.0555179f * white;
        b1 = 0.99332f * b1 + 0.0750759f * white;
        b2 = 0.969f * b2 + 0.153852f * white;
        b3 = 0.8665f * b3 + 0.3104856f * white;
        b4 = 0.55f * b4 + 0.5329522f * white;
        b5 = -0.7616f * b5 - 0.016898f * white;
        const float pink = b0 + b1 + b2 + b3 + b4 + b5 + b6 + 0.5362f * white;
        b6 = 0.115926f * white;
        out.push_back (pink * 0.06f);
    }
    return out;
}

std::vector<float> generateInBlocks (TestSignalGenerator& generator, juce::uint32 kind, int total, double sampleRate,
                                     std::initializer_list<int> blockSizes = { 7, 64, 1, 300, 33 })
{
    std::vector<float> out ((size_t) total, -9.0f);
    int position = 0;
    for (int b = 0; position < total; ++b)
    {
        const int n = std::min (*(blockSizes.begin() + (b % (int) blockSizes.size())), total - position);
        generator.generate (kind, out.data() + position, n, sampleRate);
        position += n;
    }
    return out;
}

TEST (TestSignalGenerator, NoiseSeedFollowsTheFortyEightBitSequence)
{
    TestSignalGenerator generator;
    ASSERT_EQ (generator.noiseSeed, 0x5EED1234ULL);

    // (seed * 0x5DEECE66D + 11) mod 2^48, worked out by hand from 0x5EED1234.
    const juce::uint64 seeds[] = { 0xC8CB493B782FULL, 0x905029A0660EULL, 0xEE2C0DE40801ULL, 0xB26A08344E78ULL };
    const float whites[] = { 0.5687037706375122f, 0.12744641304016113f, 0.8607194423675537f,
                             0.3938608169555664f };

    for (int i = 0; i < 4; ++i)
    {
        EXPECT_FLOAT_EQ (generator.nextWhiteNoise(), whites[i]) << "step " << i;
        EXPECT_EQ (generator.noiseSeed, seeds[i]) << "step " << i;
    }

    // The same source as the framework's Random with that seed, over a long run.
    TestSignalGenerator fresh;
    juce::Random random ((juce::int64) TestSignalGenerator::initialNoiseSeed);
    for (int i = 0; i < 100000; ++i)
        ASSERT_EQ (fresh.nextWhiteNoise(), 2.0f * random.nextFloat() - 1.0f) << "sample " << i;
}

TEST (TestSignalGenerator, WhiteNoiseStaysBelowOneAtTheTopOfTheRange)
{
    // A state whose next seed has all 32 upper bits set: the fraction rounds
    // to 1.0 in single precision and must be held one step below it.
    const juce::uint64 mask = (1ULL << 48) - 1;
    juce::uint64 inverse = 1; // of the multiplier, mod 2^48, by Newton's iteration
    for (int i = 0; i < 6; ++i)
        inverse = (inverse * (2 - 0x5DEECE66DULL * inverse)) & mask;
    ASSERT_EQ ((inverse * 0x5DEECE66DULL) & mask, 1ULL);

    const juce::uint64 target = 0xFFFFFFFFFFF0ULL;
    TestSignalGenerator generator;
    generator.noiseSeed = ((target - 11) * inverse) & mask;

    const float white = generator.nextWhiteNoise();
    EXPECT_EQ (generator.noiseSeed, target);
    EXPECT_LT (white, 1.0f);
    EXPECT_EQ (white, 2.0f * floatFromBits (0x3F7FFFFE) - 1.0f);
}

TEST (TestSignalGenerator, PinkNoiseIsTheSixPoleFilterOverTheSeededNoise)
{
    TestSignalGenerator generator;
    const auto samples = generateInBlocks (generator, TestSignalGenerator::pinkNoise, 20000, 48000.0);
    const auto expected = pinkNoiseReference (20000);

    // The first three, worked out apart from both implementations.
    EXPECT_FLOAT_EQ (samples[0], 0.056205637753009796f);
    EXPECT_FLOAT_EQ (samples[1], 0.04569650813937187f);
    EXPECT_FLOAT_EQ (samples[2], 0.11495205014944077f);

    float peak = 0.0f;
    for (size_t i = 0; i < expected.size(); ++i)
    {
        ASSERT_FLOAT_EQ (samples[i], expected[i]) << "sample " << i;
        peak = std::max (peak, std::abs (samples[i]));
    }
    EXPECT_GT (peak, 0.05f);
    EXPECT_LT (peak, 1.0f);
}

TEST (TestSignalGenerator, SineIsOneKilohertzAtATenthOfFullScale)
{
    for (double rate : { 48000.0, 44100.0, 96000.0 })
    {
        TestSignalGenerator generator;
        const auto samples = generateInBlocks (generator, TestSignalGenerator::sine1kHz, 30000, rate);
        const double step = 2.0 * juce::MathConstants<double>::pi * 1000.0 / rate;

        double phase = 0.0;
        for (size_t i = 0; i < samples.size(); ++i)
        {
            ASSERT_NEAR (samples[i], (float) std::sin (phase) * 0.1f, 1.0e-6f) << "rate " << rate << " sample " << i;
            phase += step;
            if (phase >= 2.0 * juce::MathConstants<double>::pi)
                phase -= 2.0 * juce::MathConstants<double>::pi;
        }

        EXPECT_GE (generator.sinePhase, 0.0);
        EXPECT_LT (generator.sinePhase, 2.0 * juce::MathConstants<double>::pi);
    }

    TestSignalGenerator generator;
    float first[13];
    generator.generate (TestSignalGenerator::sine1kHz, first, 13, 48000.0);
    EXPECT_EQ (first[0], 0.0f);
    EXPECT_FLOAT_EQ (first[1], 0.013052619062364101f);
    EXPECT_FLOAT_EQ (first[12], 0.1f); // a quarter period at 48 kHz
    EXPECT_NEAR (generator.sinePhase, 13 * 0.1309, 13 * 0.0001);
}

TEST (TestSignalGenerator, ImpulsesComeEveryHundredMilliseconds)
{
    struct Case
    {
        double rate;
        int period;
    };

    for (const auto c : { Case { 44100.0, 4410 }, Case { 48000.0, 4800 }, Case { 5.0, 1 }, Case { 0.0, 1 } })
    {
        TestSignalGenerator generator;
        const auto samples = generateInBlocks (generator, 7, 3 * 4800 + 17, c.rate); // any other value: impulses
        for (size_t i = 0; i < samples.size(); ++i)
            ASSERT_EQ (samples[i], i % (size_t) c.period == 0 ? 0.3f : 0.0f) << "rate " << c.rate << " sample " << i;
    }

    // A lower rate shortens the period at once, even with the counter past it.
    TestSignalGenerator generator;
    generateInBlocks (generator, TestSignalGenerator::impulses, 4000, 48000.0);
    float next[3];
    generator.generate (TestSignalGenerator::impulses, next, 3, 22050.0);
    EXPECT_EQ (next[0], 0.0f);
    EXPECT_EQ (next[1], 0.3f);
    EXPECT_EQ (next[2], 0.0f);
    EXPECT_EQ (generator.impulseCounter, 2);
}

TEST (TestSignalGenerator, OnlyTheChosenSignalAdvances)
{
    TestSignalGenerator generator;
    const auto pinkStream = pinkNoiseReference (3000);

    std::vector<float> pink (3000);
    generator.generate (TestSignalGenerator::pinkNoise, pink.data(), 1000, 48000.0);
    const auto afterPink = generator.noiseSeed;

    std::vector<float> other (500);
    generator.generate (TestSignalGenerator::sine1kHz, other.data(), 500, 48000.0);
    generator.generate (TestSignalGenerator::impulses, other.data(), 500, 48000.0);
    EXPECT_EQ (generator.noiseSeed, afterPink);

    const double sinePhase = generator.sinePhase;
    const int impulseCounter = generator.impulseCounter;
    generator.generate (TestSignalGenerator::pinkNoise, pink.data() + 1000, 2000, 48000.0);
    EXPECT_EQ (generator.sinePhase, sinePhase);
    EXPECT_EQ (generator.impulseCounter, impulseCounter);
    for (size_t i = 0; i < pink.size(); ++i)
        ASSERT_FLOAT_EQ (pink[i], pinkStream[i]) << "sample " << i;

    float untouched[4] = { 5.0f, 5.0f, 5.0f, 5.0f };
    generator.generate (TestSignalGenerator::off, untouched, 4, 48000.0);
    EXPECT_EQ (untouched[3], 5.0f);
}

//==============================================================================

class RackTestSignal : public RackFixture {};

TEST_F (RackTestSignal, ReplacesEveryDeviceInputBelowTheDeviceWidth)
{
    makeEngine (4, 6, 48000.0, 128);
    engine->addChannel (2); // inputs 0-1 -> outputs 0-1
    engine->addChannel (2); // inputs 2-3 -> outputs 2-3
    engine->addChannel (1); // inputs 0 -> output 4 (set below)
    channel (2).setFirstInputChannel (3);
    channel (2).setFirstOutputChannel (4);

    for (juce::uint32 kind : { 1u, 2u, 3u })
    {
        engine->testSignal = kind;
        TestSignalGenerator expected = engine->testSignalGenerator;

        for (int block = 0; block < 5; ++block)
        {
            float reference[128];
            expected.generate (kind, reference, 128, 48000.0);
            const auto out = runBlock (128); // live inputs carry testSignal(), which must not be heard
            for (int o = 0; o < 5; ++o)
                for (int i = 0; i < 128; ++i)
                    ASSERT_EQ (out.getSample (o, i), reference[i]) << "kind " << kind << " output " << o << " sample " << i;
            for (int i = 0; i < 128; ++i)
                ASSERT_EQ (out.getSample (5, i), 0.0f);
        }
    }

    engine->testSignal = 0;
    const auto start = samplePosition;
    const auto live = runBlock (128);
    EXPECT_EQ (live.getSample (1, 5), testSignal (1, start + 5));
}
} // namespace
} // namespace zq::test
