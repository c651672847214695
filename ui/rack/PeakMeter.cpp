/*
 * Draws a one- or two-row level meter from the linear amplitudes its owner passes in. The setters
 * clamp the values, store them in rows and repaint only on a change. paint splits the height into
 * rows, and paintRow maps each level and peak onto a -60..0 dB scale for the bar width and the
 * tick position. The static helpers keep the hold decay and the colour thresholds, so the owner
 * and the drawing follow one rule.
 */
#include "ui/rack/PeakMeter.h"

#include <cmath>

namespace zq
{
namespace
{
float clampLevel (float value) noexcept
{
    // Written as !(value > 0) so that NaN, which fails every comparison, also becomes 0; the cap
    // of 4 is about +12 dB.
    if (! (value > 0.0f))
        return 0.0f;
    return juce::jmin (value, 4.0f);
}

// -1 dBFS and -3 dBFS as linear amplitudes.
const float redThreshold = std::pow (10.0f, -1.0f / 20.0f);
// Example: -1 dB gives about 0.891 and -3 dB about 0.708.
const float amberThreshold = std::pow (10.0f, -3.0f / 20.0f);
} // namespace

PeakMeter::PeakMeter() = default;
PeakMeter::~PeakMeter() = default;

void PeakMeter::setLevels (float level, float peak)
{
    level = clampLevel (level);
    peak = clampLevel (peak);
    if (juce::approximatelyEqual (level, rows[0].level) && juce::approximatelyEqual (peak, rows[0].peak))
        return;

    // Mono writes both rows, so getRow (1) returns the same values as getRow (0).
    rows[0] = { level, peak };
    rows[1] = { level, peak };
    repaint();
}

void PeakMeter::setStereoLevels (float levelL, float peakL, float levelR, float peakR)
{
    const Row left { clampLevel (levelL), clampLevel (peakL) };
    const Row right { clampLevel (levelR), clampLevel (peakR) };
    const auto same = [] (const Row& a, const Row& b) {
        return juce::approximatelyEqual (a.level, b.level) && juce::approximatelyEqual (a.peak, b.peak);
    };
    if (same (left, rows[0]) && same (right, rows[1]))
        return;

    rows[0] = left;
    rows[1] = right;
    repaint();
}

float PeakMeter::nextHold (float hold, float level) noexcept
{
    // Example: hold 0.5 with level 0.2 gives 0.4815; a level of 0.6 replaces the hold instead.
    return juce::jmax (hold * holdDecayPerTick, level);
}

float PeakMeter::scaleFraction (float amplitude) noexcept
{
    // At or below 0.00001 (-100 dB), and for NaN, the position is 0.
    if (! (amplitude > 0.00001f))
        return 0.0f;
    const auto db = juce::jmax (20.0f * std::log10 (amplitude), -100.0f);
    // Example: amplitude 0.1 is -20 dB and gives 1 - 20/60, about 0.667. -60 dB gives 0 and
    // anything quieter is cut to 0, while anything above 0 dBFS is held at 1.
    if (db / 60.0f < -1.0f)
        return 0.0f;
    return juce::jmin (1.0f + db / 60.0f, 1.0f);
}

juce::Colour PeakMeter::barColourFor (float level) noexcept
{
    if (level >= redThreshold)
        return juce::Colour (redColour);
    if (level >= amberThreshold)
        return juce::Colour (amberColour);
    return juce::Colour (greenColour);
}

void PeakMeter::paint (juce::Graphics& g)
{
    // One pixel less than the bounds, offset by half a pixel, keeps the 1-pixel outline inside the
    // component.
    const auto innerWidth = (float) juce::jmax (getWidth() - 1, 0);
    const auto innerHeight = (float) juce::jmax (getHeight() - 1, 0);
    const juce::Rectangle<float> frame (0.5f, 0.5f, innerWidth, innerHeight);

    g.setColour (juce::Colour (backgroundColour));
    g.fillRoundedRectangle (frame, 2.0f);

    const bool stereo = numberOfChannels == 2;
    const int numRows = stereo ? 2 : 1;
    const float gap = stereo ? 1.0f : 0.0f;
    // Example: a meter 21 pixels high has an inner height of 20, so stereo rows are 9.5 each with
    // a 1-pixel gap between them.
    const float rowHeight = (innerHeight - gap) / (float) numRows;
    const float corner = stereo ? 1.5f : 2.0f;

    for (int i = 0; i < numRows; ++i)
        paintRow (g, rows[(size_t) i], 0.5f + (float) i * (rowHeight + gap), rowHeight, innerWidth, corner);

    g.setColour (juce::Colour (outlineColour));
    g.drawRoundedRectangle (frame, 2.0f, 1.0f);
}

void PeakMeter::paintRow (juce::Graphics& g, const Row& row, float y, float rowHeight, float innerWidth,
                          float corner) const
{
    const auto barWidth = scaleFraction (row.level) * innerWidth;
    // A bar narrower than half a pixel is not drawn at all.
    if (barWidth > 0.5f)
    {
        // The colour follows the level, never the hold.
        g.setColour (barColourFor (row.level));
        g.fillRoundedRectangle ({ 0.5f, y, barWidth, rowHeight }, corner);
    }

    const auto peakFraction = scaleFraction (row.peak);
    if (peakFraction > 0.001f)
    {
        const auto x = 0.5f + peakFraction * innerWidth;
        g.setColour (juce::Colour (peakTickColour));
        g.drawLine (x, y + 0.5f, x, y + rowHeight - 0.5f, 1.0f);
    }
}
} // namespace zq
