#include "ui/toolbar/CpuBar.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zq
{
namespace
{
TEST (CpuBar, ClampsItsValues)
{
    juce::ScopedJuceInitialiser_GUI gui;
    CpuBar bar;
    bar.setValues (-5.0f, 250.0f);
    EXPECT_EQ (bar.getAveragePercent(), 0.0f);
    EXPECT_EQ (bar.getPeakPercent(), 100.0f);
    bar.setValues (std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ (bar.getAveragePercent(), 0.0f);
    EXPECT_EQ (bar.getPeakPercent(), 0.0f);
}

// What a 100 x 6 bar draws for scripted values: the bar's colour at its
// middle row, and whether a tick shows at the peak's column.
TEST (CpuBar, DrawsTheBarByTheAverageAndATickAtThePeak)
{
    juce::ScopedJuceInitialiser_GUI gui;
    const juce::Colour frame (0xff20202c), blue (0xff4a90d9), light (0xff6bbeff), pale (0xff9adfff);
    const struct
    {
        float average, peak;
        int barColumn; // a column inside the bar (or where it would be)
        juce::Colour barColour;
        int tickColumn; // -1: no tick expected anywhere
    } cases[] = {
        { 0.4f, 0.0f, 0, frame, -1 },  // 0.396 px: no bar, only the frame
        { 30.0f, 0.5f, 10, blue, -1 }, // a peak of exactly 0.5 draws no tick
        { 30.0f, 0.6f, 10, blue, 1 },  // 0.6 does, near the left edge
        { 50.0f, 90.0f, 20, light, 89 },
        { 79.9f, 95.0f, 20, light, 94 }, // the colour follows the average only
        { 80.0f, 0.0f, 20, pale, -1 },
    };

    for (const auto& c : cases)
    {
        CpuBar bar;
        bar.setBounds (0, 0, 100, 6);
        bar.setValues (c.average, c.peak);
        const auto image = bar.createComponentSnapshot (bar.getLocalBounds(), false, 1.0f);
        EXPECT_EQ (image.getPixelAt (c.barColumn + 2, 3).withAlpha (1.0f), c.barColour)
            << "average " << c.average;

        int brightest = -1;
        for (int x = 1; x < 99; ++x)
            if (image.getPixelAt (x, 3).getBrightness() > 0.8f && image.getPixelAt (x, 3).getSaturation() < 0.2f)
                brightest = x;
        if (c.tickColumn < 0)
            EXPECT_EQ (brightest, -1) << "peak " << c.peak;
        else
            EXPECT_NEAR (brightest, c.tickColumn, 1) << "peak " << c.peak;
    }
}

TEST (CpuBar, TinyBarsDrawWithoutFailing)
{
    juce::ScopedJuceInitialiser_GUI gui;
    for (auto size : { juce::Point<int> (1, 6), juce::Point<int> (100, 1), juce::Point<int> (1, 1) })
    {
        CpuBar bar;
        bar.setSize (size.x, size.y);
        bar.setValues (50.0f, 50.0f);
        const auto image = bar.createComponentSnapshot (bar.getLocalBounds(), false, 1.0f);
        EXPECT_TRUE (image.isValid());
    }
}
} // namespace
} // namespace zq
