// The level meter: its colour bands, its scale, the hold's fall per tick and
// the tick it draws.

#include "ui/rack/PeakMeter.h"
#include "uiharness/Screenshots.h"
#include "uiharness/UiTest.h"

#include <cmath>
#include <functional>

namespace zq
{
namespace
{
float gainAt (float decibels)
{
    return std::pow (10.0f, decibels / 20.0f);
}

juce::Image drawn (PeakMeter& meter)
{
    return meter.createComponentSnapshot (meter.getLocalBounds(), false, 1.0f);
}

// The right-most column of a row whose pixel is bright and grey: the peak
// tick. -1 when there is none.
int tickColumn (const juce::Image& image, int y)
{
    int found = -1;
    for (int x = 1; x < image.getWidth() - 1; ++x)
    {
        const auto pixel = image.getPixelAt (x, y);
        if (pixel.getBrightness() > 0.5f && pixel.getSaturation() < 0.2f)
            found = x;
    }
    return found;
}

class PeakMeterLook : public test::UiTest
{
};

// The column's 142 x 10 mono meter: the bar's colour follows the level
// (red from -1 dBFS, amber from -3 dBFS, else green), and nothing is drawn
// below -60 dBFS.
TEST_F (PeakMeterLook, ColoursItsBarByTheLevel)
{
    const struct
    {
        const char* name;
        float decibels;
        juce::uint32 colour; // the background: no bar
    } cases[] = {
        { "minus-0.5dB", -0.5f, PeakMeter::redColour },
        { "minus-1dB", -1.0f, PeakMeter::redColour },
        { "minus-2dB", -2.0f, PeakMeter::amberColour },
        { "minus-3dB", -3.0f, PeakMeter::amberColour },
        { "minus-30dB", -30.0f, PeakMeter::greenColour },
        { "minus-61dB", -61.0f, PeakMeter::backgroundColour },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PeakMeter meter;
        meter.setSize (142, 10);
        meter.setLevels (gainAt (c.decibels), 0.0f);
        const auto image = drawn (meter);
        test::saveSnapshot (meter, c.name);

        EXPECT_EQ (image.getPixelAt (3, 5), juce::Colour (c.colour)) << "near the left end";
        if (c.colour == PeakMeter::backgroundColour)
            continue;

        // The bar ends at 0.5 + fraction x 141, the width inside the outline.
        const auto end = 0.5f + PeakMeter::scaleFraction (gainAt (c.decibels)) * 141.0f;
        EXPECT_EQ (image.getPixelAt ((int) end - 2, 5), juce::Colour (c.colour)) << "inside the bar's end";
        const int past = (int) std::ceil (end) + 2;
        if (past < 140)
        {
            EXPECT_EQ (image.getPixelAt (past, 5), juce::Colour (PeakMeter::backgroundColour)) << "past the bar";
        }
        EXPECT_EQ (PeakMeter::barColourFor (gainAt (c.decibels)), juce::Colour (c.colour));
    }
}

TEST_F (PeakMeterLook, ScaleRunsFromMinus60ToFullScale)
{
    EXPECT_FLOAT_EQ (PeakMeter::scaleFraction (1.0f), 1.0f);
    EXPECT_FLOAT_EQ (PeakMeter::scaleFraction (2.0f), 1.0f) << "louder than full scale fills the row";
    EXPECT_NEAR (PeakMeter::scaleFraction (gainAt (-30.0f)), 0.5f, 1.0e-5f);
    EXPECT_NEAR (PeakMeter::scaleFraction (gainAt (-59.9f)), 0.1f / 60.0f, 1.0e-4f);
    EXPECT_EQ (PeakMeter::scaleFraction (gainAt (-61.0f)), 0.0f);
    EXPECT_EQ (PeakMeter::scaleFraction (0.0f), 0.0f);
    EXPECT_EQ (PeakMeter::scaleFraction (-1.0f), 0.0f);
    EXPECT_EQ (PeakMeter::scaleFraction (std::nanf ("")), 0.0f);
}

// The hold falls by 0.963 a tick (about 8 dB a second at 41 ms) unless the
// level is louder; the white tick follows the hold.
TEST_F (PeakMeterLook, HoldFallsEveryTickAndTheTickFollowsIt)
{
    float hold = 0.0f;
    hold = PeakMeter::nextHold (hold, 1.0f);
    EXPECT_FLOAT_EQ (hold, 1.0f);
    for (int tick = 1; tick <= 10; ++tick)
    {
        hold = PeakMeter::nextHold (hold, 0.1f);
        EXPECT_NEAR (hold, std::pow (0.963f, (float) tick), 1.0e-5f) << "tick " << tick;
    }
    EXPECT_FLOAT_EQ (PeakMeter::nextHold (0.5f, 0.6f), 0.6f) << "a louder level takes over";
    // 24 ticks (about a second) take the hold down by about 8 dB.
    float second = 1.0f;
    for (int tick = 0; tick < 24; ++tick)
        second = PeakMeter::nextHold (second, 0.0f);
    EXPECT_NEAR (20.0f * std::log10 (second), -7.9f, 0.2f);

    // The drawn tick: at -6 dBFS, then ten ticks later.
    PeakMeter meter;
    meter.setSize (142, 10);
    float drawnHold = gainAt (-6.0f);
    for (int tick = 0; tick <= 10; tick += 10)
    {
        meter.setLevels (0.01f, drawnHold);
        test::saveSnapshot (meter, "hold-after-" + juce::String (tick) + "-ticks");
        const auto expected = 0.5f + PeakMeter::scaleFraction (drawnHold) * 141.0f;
        EXPECT_NEAR (tickColumn (drawn (meter), 5), expected, 1.0f) << "tick " << tick;
        for (int i = 0; i < 10; ++i)
            drawnHold = PeakMeter::nextHold (drawnHold, 0.0f);
    }
}

TEST_F (PeakMeterLook, StereoDrawsTwoRowsAndChangesOnlyWhenValuesDo)
{
    PeakMeter meter;
    meter.numberOfChannels = 2;
    meter.setSize (142, 10);
    meter.setStereoLevels (gainAt (-0.5f), 0.0f, gainAt (-30.0f), 0.0f);
    const auto image = drawn (meter);
    test::saveSnapshot (meter, "stereo");
    EXPECT_EQ (image.getPixelAt (10, 2), juce::Colour (PeakMeter::redColour)) << "row 0";
    EXPECT_EQ (image.getPixelAt (10, 7), juce::Colour (PeakMeter::greenColour)) << "row 1";
    EXPECT_EQ (image.getPixelAt (100, 7), juce::Colour (PeakMeter::backgroundColour)) << "row 1 ends at -30 dB";

    meter.setStereoLevels (-1.0f, 9.0f, std::nanf (""), 0.5f);
    EXPECT_EQ (meter.getRow (0).level, 0.0f);
    EXPECT_EQ (meter.getRow (0).peak, 4.0f);
    EXPECT_EQ (meter.getRow (1).level, 0.0f);
    EXPECT_EQ (meter.getRow (1).peak, 0.5f);
}

// Counts the repaints asked of the component it is attached to: a visible
// component hands every repaint to its cached image first.
struct RepaintCounter final : juce::CachedComponentImage
{
    int* count;
    explicit RepaintCounter (int& counter) : count (&counter) {}
    void paint (juce::Graphics&) override {}
    bool invalidateAll() override { return ++*count > 0; }
    bool invalidate (const juce::Rectangle<int>&) override { return ++*count > 0; }
    void releaseResources() override {}
};

// Every strip feeds its meter 24 times a second: a value that did not
// change (clamped values included) must cost no repaint.
TEST_F (PeakMeterLook, RepaintsOnlyWhenAValueChanges)
{
    PeakMeter meter;
    meter.setSize (142, 10);
    meter.setVisible (true);
    int repaints = 0;
    meter.setCachedComponentImage (new RepaintCounter (repaints));
    const auto nan = std::nanf ("");

    const struct
    {
        const char* what;
        std::function<void (PeakMeter&)> feed;
        int repaints;
    } steps[] = {
        { "zero again", [] (PeakMeter& m) { m.setLevels (0.0f, 0.0f); }, 0 },
        { "negative and NaN read as zero", [nan] (PeakMeter& m) { m.setLevels (-1.0f, nan); }, 0 },
        { "a level", [] (PeakMeter& m) { m.setLevels (0.5f, 0.5f); }, 1 },
        { "the same level", [] (PeakMeter& m) { m.setLevels (0.5f, 0.5f); }, 0 },
        { "only the peak", [] (PeakMeter& m) { m.setLevels (0.5f, 0.6f); }, 1 },
        { "over full scale", [] (PeakMeter& m) { m.setLevels (0.5f, 9.0f); }, 1 },
        { "further over: clamped alike", [] (PeakMeter& m) { m.setLevels (0.5f, 12.0f); }, 0 },
        { "stereo, rows as they are", [] (PeakMeter& m) { m.setStereoLevels (0.5f, 4.0f, 0.5f, 4.0f); }, 0 },
        { "stereo, right peak", [] (PeakMeter& m) { m.setStereoLevels (0.5f, 4.0f, 0.5f, 0.7f); }, 1 },
        { "stereo again", [] (PeakMeter& m) { m.setStereoLevels (0.5f, 4.0f, 0.5f, 0.7f); }, 0 },
        { "stereo, left level", [] (PeakMeter& m) { m.setStereoLevels (0.2f, 4.0f, 0.5f, 0.7f); }, 1 },
    };
    for (const auto& step : steps)
    {
        repaints = 0;
        step.feed (meter);
        EXPECT_EQ (repaints, step.repaints) << step.what;
    }
}
} // namespace
} // namespace zq
