// The channel mute: an 8 ms linear ramp that ends exactly on silence or on the
// untouched signal.

#include "engine/ChannelMuteProcessor.h"

#include <gtest/gtest.h>

#include <vector>

namespace zq::test
{
namespace
{
// Runs blocks of ones through the mute and returns the gains it applied.
std::vector<float> gainsOver (ChannelMuteProcessor& mute, int blocks, int blockSize, int channels = 2)
{
    // Each block is a fresh buffer of ones, so every sample read back after processBlock is the
    // gain that was applied. The mute keeps its state between blocks and between calls, so a test
    // can follow one ramp across several blocks and calls.
    std::vector<float> gains;
    juce::MidiBuffer midi;
    for (int b = 0; b < blocks; ++b)
    {
        juce::AudioBuffer<float> buffer (channels, blockSize);
        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 1.0f, blockSize);
        mute.processBlock (buffer, midi);
        for (int i = 0; i < blockSize; ++i)
        {
            // The loop starts at channel 1 and compares each channel with channel 0, so with a
            // single channel no comparison runs.
            for (int ch = 1; ch < channels; ++ch)
                EXPECT_EQ (buffer.getSample (ch, i), buffer.getSample (0, i)) << "every channel gets the same gain";
            gains.push_back (buffer.getSample (0, i));
        }
    }
    return gains;
}

TEST (ChannelMuteProcessor, MutingRampsDownOver8msToExactSilenceAndBackToUnity)
{
    // Blocks of 100 and 1000 samples: the ramp ends inside a block, and the
    // second size is longer than the prepared gain vector (per-sample path).
    for (const int blockSize : { 100, 1000 })
    {
        SCOPED_TRACE (blockSize);
        ChannelMuteProcessor mute;
        // At 48 kHz the 8 ms ramp lasts 384 samples, and index 383 is the first sample held at the
        // ramp's end value.
        mute.prepareToPlay (48000.0, 128);

        mute.muted = true;
        // 1000 / blockSize + 1 gives 11 blocks of 100 or 2 blocks of 1000, which is 1100 or 2000
        // samples, well past the ramp.
        auto down = gainsOver (mute, 1000 / blockSize + 1, blockSize);
        ASSERT_GE (down.size(), 500u);
        // The ramp already moves on its first sample: a linear step of 1/384 gives about 0.9974
        // there.
        EXPECT_LT (down[0], 1.0f);
        EXPECT_GT (down[0], 0.99f);
        for (int i = 1; i < 384; ++i)
            ASSERT_LT (down[(size_t) i], down[(size_t) i - 1]) << i;
        EXPECT_GT (down[382], 0.0f);
        for (size_t i = 383; i < down.size(); ++i)
            ASSERT_EQ (down[i], 0.0f) << i;

        mute.muted = false;
        auto up = gainsOver (mute, 1000 / blockSize + 1, blockSize);
        EXPECT_GT (up[0], 0.0f);
        EXPECT_LT (up[382], 1.0f);
        for (size_t i = 383; i < up.size(); ++i)
            ASSERT_EQ (up[i], 1.0f) << i;
    }
}

TEST (ChannelMuteProcessor, ToggledBackMidRampStartsAFullRampFromWhereItWas)
{
    ChannelMuteProcessor mute;
    mute.prepareToPlay (48000.0, 128);

    mute.muted = true;
    // After 100 of the 384 samples the gain is about 1 - 100/384, or 0.74, inside the bounds
    // checked below.
    auto first = gainsOver (mute, 1, 100);
    const float reached = first.back();
    EXPECT_GT (reached, 0.5f);
    EXPECT_LT (reached, 1.0f);

    mute.muted = false;
    auto back = gainsOver (mute, 5, 100);
    // The ramp up starts from the gain already reached, not from 0, and still reaches unity
    // exactly at index 383.
    EXPECT_GT (back[0], reached);
    EXPECT_LT (back[382], 1.0f) << "the new ramp is again 384 samples long";
    EXPECT_EQ (back[383], 1.0f);
}

TEST (ChannelMuteProcessor, PreparedWhileMutedStartsSilentWithoutRamp)
{
    ChannelMuteProcessor mute;
    mute.muted = true;
    // muted is set before prepareToPlay, so the gain starts at 0 with no ramp down, on one channel
    // here.
    mute.prepareToPlay (44100.0, 64);

    auto gains = gainsOver (mute, 2, 64, 1);
    for (float g : gains)
        ASSERT_EQ (g, 0.0f);
}

TEST (ChannelMuteProcessor, AcceptsOnlyEqualMonoOrStereoLayouts)
{
    ChannelMuteProcessor mute;
    using CS = juce::AudioChannelSet;
    auto layout = [] (CS in, CS out) {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add (in);
        l.outputBuses.add (out);
        return l;
    };
    // Only equal mono or stereo pairs pass; a mismatched pair, a 5.1 pair and a disabled pair are
    // all refused.
    EXPECT_TRUE (mute.checkBusesLayoutSupported (layout (CS::mono(), CS::mono())));
    EXPECT_TRUE (mute.checkBusesLayoutSupported (layout (CS::stereo(), CS::stereo())));
    EXPECT_FALSE (mute.checkBusesLayoutSupported (layout (CS::mono(), CS::stereo())));
    EXPECT_FALSE (mute.checkBusesLayoutSupported (layout (CS::create5point1(), CS::create5point1())));
    EXPECT_FALSE (mute.checkBusesLayoutSupported (layout (CS::disabled(), CS::disabled())));
}
} // namespace
} // namespace zq::test
