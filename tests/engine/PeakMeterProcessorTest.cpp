// The decaying peak meter the channel strips read.

#include "engine/PeakMeterProcessor.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zq::test
{
namespace
{
void feed (PeakMeterProcessor& meter, int channels, std::initializer_list<float> peaks)
{
    juce::AudioBuffer<float> buffer (channels, 256);
    buffer.clear();
    int ch = 0;
    for (float p : peaks)
        buffer.setSample (ch++, 17, p);
    juce::MidiBuffer midi;
    meter.processBlock (buffer, midi);
}

TEST (PeakMeterProcessor, HalvesEvery300msAndJumpsToLouderBlocks)
{
    PeakMeterProcessor meter;
    meter.prepareToPlay (48000.0, 256);
    EXPECT_NEAR (meter.decay, 0.98775f, 0.00001f);
    EXPECT_NEAR (std::pow (meter.decay, 0.3f / (256.0f / 48000.0f)), 0.5f, 1.0e-5f);

    feed (meter, 2, { 1.0f, -0.25f });
    EXPECT_EQ (meter.peak[0].load(), 1.0f);
    EXPECT_EQ (meter.peak[1].load(), 0.25f);

    feed (meter, 2, { 0.5f, 0.75f });
    EXPECT_EQ (meter.peak[0].load(), juce::jmax (1.0f * meter.decay, 0.5f));
    EXPECT_EQ (meter.peak[1].load(), 0.75f);
}

TEST (PeakMeterProcessor, MonoBlockShowsOnBothSides)
{
    PeakMeterProcessor meter;
    meter.prepareToPlay (48000.0, 128);
    feed (meter, 1, { -0.6f });
    EXPECT_EQ (meter.peak[0].load(), 0.6f);
    EXPECT_EQ (meter.peak[1].load(), 0.6f);
}

TEST (PeakMeterProcessor, InactiveMeterKeepsItsLastPeaks)
{
    PeakMeterProcessor meter;
    meter.prepareToPlay (48000.0, 128);
    feed (meter, 2, { 0.8f, 0.4f });
    meter.active = false;
    feed (meter, 2, { 0.0f, 1.0f });
    EXPECT_EQ (meter.peak[0].load(), 0.8f);
    EXPECT_EQ (meter.peak[1].load(), 0.4f);
}

TEST (PeakMeterProcessor, BlocksLongerThan300msDecayByHalfEachBlock)
{
    PeakMeterProcessor meter;
    meter.prepareToPlay (100.0, 64); // 640 ms per block
    EXPECT_EQ (meter.decay, 0.5f);
    meter.prepareToPlay (0.0, 0);    // unknown format: 5 ms blocks
    EXPECT_NEAR (meter.decay, std::pow (0.5f, 1.0f / 60.0f), 1.0e-6f);
}
} // namespace
} // namespace zq::test
