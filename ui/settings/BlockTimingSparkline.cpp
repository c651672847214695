/*
 * Draws up to 256 recent audio block times as a line against the block budget. takeFromRing copies
 * the engine's tick ring into blockMs in milliseconds, oldest first, and records the point count
 * and budget. paint then scales values so that 1.5 times the budget fills the inner height. The
 * fields can also be written directly before a repaint.
 */
#include "ui/settings/BlockTimingSparkline.h"

namespace zq
{
BlockTimingSparkline::BlockTimingSparkline() = default;
BlockTimingSparkline::~BlockTimingSparkline() = default;

void BlockTimingSparkline::takeFromRing (const RackEngine& engine, double budgetMilliseconds)
{
    const auto& timing = engine.blockTiming;
    const auto newest = timing.ringIndex.load (std::memory_order_relaxed);
    // Converts the tick counter's units to milliseconds once for the whole loop.
    const double msPerTick = 1000.0 / (double) juce::Time::getHighResolutionTicksPerSecond();

    int valid = 0;
    for (int j = 0; j < windowSize; ++j)
    {
        // j = 0..255 reads positions newest-257 through newest-2, oldest first. Unsigned
        // wrap-around plus the mask keeps them inside the ring even while ringIndex is still
        // small.
        const auto position =
            (newest - (juce::uint32) (windowSize + 1) + (juce::uint32) j) & BlockTimingStatistics::timingRingMask;
        const auto ticks = timing.blockTicks[position].load (std::memory_order_relaxed);
        // Zero ticks marks a slot never written. Skipping it packs the real times at the front
        // without gaps.
        if (ticks > 0)
            blockMs[(size_t) valid++] = (float) ((double) ticks * msPerTick);
    }
    // Clears the tail so values from an earlier, fuller window are not left behind.
    for (int j = valid; j < windowSize; ++j)
        blockMs[(size_t) j] = 0.0f;

    pointCount = valid;
    budgetMs = (float) budgetMilliseconds;
    repaint();
}

void BlockTimingSparkline::paint (juce::Graphics& g)
{
    const float w = (float) getWidth();
    const float h = (float) getHeight();
    // The inner area is inset by one pixel on each side for the frame, and never goes below zero
    // on a tiny component.
    const float iw = juce::jmax (0.0f, w - 2.0f);
    const float ih = juce::jmax (0.0f, h - 2.0f);

    const juce::Rectangle<float> inner { 1.0f, 1.0f, iw, ih };
    g.setColour (juce::Colour (backgroundColour));
    g.fillRoundedRectangle (inner, 2.0f);
    g.setColour (juce::Colour (frameColour));
    g.drawRoundedRectangle (inner, 2.0f, 1.0f);

    // Without a budget there is nothing to scale against, and without points there is no line.
    if (budgetMs <= 0.0f || pointCount <= 0)
        return;

    // With a 10 ms budget, top is 15 ms. The 10 ms line maps to 2/3 of the height and the 8 ms
    // line to about 0.53. Anything above 15 ms is pinned to the top edge, and values below zero to
    // the bottom.
    const float top = 1.5f * budgetMs;
    const float scale = 0.6666667f / budgetMs;
    const auto y = [&] (float value) { return (ih + 1.0f) - ih * juce::jlimit (0.0f, top, value) * scale; };

    g.setColour (juce::Colour (eightyPercentColour));
    g.drawLine (1.0f, y (0.8f * budgetMs), iw + 1.0f, y (0.8f * budgetMs), 1.0f);
    g.setColour (juce::Colour (hundredPercentColour));
    g.drawLine (1.0f, y (budgetMs), iw + 1.0f, y (budgetMs), 1.0f);

    const int count = juce::jmin (pointCount, windowSize);
    // A line needs two points, so a single block shows only the guide lines.
    if (count < 2)
        return;

    // Spreads the points across the full width: with iw 254 and 128 points, they are 2 px apart.
    const float step = iw / (float) (count - 1);
    g.setColour (juce::Colour (seriesColour));
    for (int i = 1; i < count; ++i)
        g.drawLine (1.0f + (float) (i - 1) * step, y (blockMs[(size_t) i - 1]), 1.0f + (float) i * step,
                    y (blockMs[(size_t) i]), 1.2f);
}
} // namespace zq
