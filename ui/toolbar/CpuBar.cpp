/*
 * Draws a rounded bar whose length follows the average load percent, with a tick at the peak, and
 * repaints only when setValues gets values that differ by more than float rounding.
 */
#include "ui/toolbar/CpuBar.h"

#include <cmath>
#include <limits>

namespace zq
{
namespace
{
float clampPercent (float value)
{
    // The negated comparison also catches NaN, which fails every comparison, so both NaN and
    // negatives become 0.
    if (! (value >= 0.0f))
        return 0.0f;
    return juce::jmin (value, 100.0f);
}

// Equal within the smallest normal float or a relative float epsilon.
bool nearlyEqual (float a, float b)
{
    const auto difference = std::abs (a - b);
    // Float noise between ticks counts as no change, so an unchanged reading causes no repaint.
    return difference <= std::numeric_limits<float>::min()
           || difference <= std::numeric_limits<float>::epsilon() * juce::jmax (std::abs (a), std::abs (b));
}
} // namespace

CpuBar::CpuBar() = default;
CpuBar::~CpuBar() = default;

void CpuBar::setValues (float average, float peak)
{
    average = clampPercent (average);
    peak = clampPercent (peak);
    if (nearlyEqual (average, averagePercent) && nearlyEqual (peak, peakPercent))
        return;

    averagePercent = average;
    peakPercent = peak;
    repaint();
}

juce::Colour CpuBar::barColourFor (float average)
{
    if (average >= 80.0f)
        return juce::Colour (0xff9adfff);
    if (average >= 50.0f)
        return juce::Colour (0xff6bbeff);
    return juce::Colour (0xff4a90d9);
}

void CpuBar::paint (juce::Graphics& g)
{
    // One pixel less than the bounds, offset by half a pixel, keeps the one-pixel outline on pixel
    // centres; at a width of 101, w is 100, so 30 % fills 30 pixels.
    const auto w = (float) juce::jmax (getWidth() - 1, 0);
    const auto h = (float) juce::jmax (getHeight() - 1, 0);
    const juce::Rectangle<float> frame (0.5f, 0.5f, w, h);
    constexpr float corner = 2.0f;

    g.setColour (juce::Colour (0xff20202c));
    g.fillRoundedRectangle (frame, corner);

    const auto length = averagePercent * 0.01f * w;
    if (length > 0.5f)
    {
        g.setColour (barColourFor (averagePercent));
        g.fillRoundedRectangle ({ 0.5f, 0.5f, length, h }, corner);
    }

    if (peakPercent > 0.5f)
    {
        const auto x = w * peakPercent * 0.01f + 0.5f;
        g.setColour (juce::Colour (0xd9ffffff));
        g.drawLine (x, 1.5f, x, h - 0.5f, 1.5f);
    }

    g.setColour (juce::Colour (0xff101018));
    g.drawRoundedRectangle (frame, corner, 1.0f);
}
} // namespace zq
