// The insert slot widget against a rack channel with test plug-ins: what it
// shows for an empty, a loaded, a bypassed and an overloaded slot, its
// statistics text, its poll, and a channel that vanishes under it.

#include "../engine/RackTestSupport.h"

#include "services/Clock.h"
#include "services/WindowActivity.h"
#include "ui/widgets/ZQLookAndFeel.h"
#include "ui/rack/PluginWindowList.h"
#include "ui/rack/SlotComponent.h"
#include "uiharness/Screenshots.h"
#include "uiharness/UiTest.h"
#include "uiharness/XInput.h"

#include <cmath>

namespace zq::test
{
namespace
{
// Pixels of a region within a small distance of a colour: drawn text.
int pixelsNear (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance = 24)
{
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto p = image.getPixelAt (x, y);
            if (std::abs (p.getRed() - colour.getRed()) <= tolerance
                && std::abs (p.getGreen() - colour.getGreen()) <= tolerance
                && std::abs (p.getBlue() - colour.getBlue()) <= tolerance)
                ++count;
        }
    return count;
}

class SlotView : public RackFixture
{
protected:
    void SetUp() override
    {
        // The default look-and-feel is set before any widget in the test is built, so labels
        // measure and draw with it. TearDown clears it again before the member it points at is
        // destroyed with the fixture.
        juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel); // the program's fonts
        // Each test starts with no recorded window activity, so the poll is not held back by a
        // value an earlier test left behind.
        lastWindowActivityMs = 0;
        makeEngine (4, 4);
        // Two stereo channels: channel 0 holds the slots under test, and channel 1 serves as a
        // sidechain source and as the second channel that vanishes.
        engine->addChannel (2);
        engine->addChannel (2);
    }

    // Writes straight into the graph's per-slot load figures that the widget reads, so a test can
    // choose exact numbers without running audio.
    void setLoad (int slot, float average, float peak)
    {
        channel (0).graph->slotLoadPercent[slot] = average;
        channel (0).graph->slotPeakLoadPercent[slot] = peak;
    }

    void TearDown() override
    {
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    // Renders at scale 1, so image pixels match component coordinates one to one; the getPixelAt
    // and bounds checks below depend on that.
    juce::Image drawn (SlotComponent& slot)
    {
        return slot.createComponentSnapshot (slot.getLocalBounds(), false, 1.0f);
    }

    ZQLookAndFeel lookAndFeel;
    PluginWindowList windows;
};

TEST_F (SlotView, ShowsEmptyLoadedBypassedAndOverloadedSlots)
{
    // Slot 0 is left empty on purpose; slots 1 to 4 each cover one loaded case in the table.
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 1, "ZQ Test Latency"));
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 2, "ZQ Test Gain"));
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 3, "ZQ Test Gain"));
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 4, "ZQ Test Sidechain"));
    // 12.4 shows as "12 %" and 40.5 as "pk 41 %", because halves round away from zero.
    setLoad (1, 12.4f, 40.5f);
    setLoad (2, 3.0f, 5.0f);
    setLoad (3, 80.0f, 100.4f);
    // A peak of exactly 100.0 keeps the normal colour, while slot 3's 100.4 is drawn in the
    // overload colour. So overload means strictly above 100, even though both print as 100.
    setLoad (4, 20.0f, 100.0f);
    // The model flag alone does not touch the node. applySlotBypass pushes it to the graph, which
    // is how a user's bypass would end up.
    channel (0).slots[2].bypassed = true;
    channel (0).applySlotBypass (2);
    // An empty string means the route was accepted, with channel 1's output feeding slot 4's key
    // input.
    ASSERT_EQ (channel (0).setSidechainSource (4, { 1, RackChannel::tapOutput }), "");

    const struct
    {
        const char* name;
        int slot;
        juce::String title;
        // An empty statistics string marks the empty-slot case. Its colour of 0 is never read,
        // because the loop skips the statistics checks for it.
        juce::String statistics; // empty: hidden
        juce::uint32 statisticsColour;
        bool bypassOn;
        bool sidechainShown;
    } cases[] = {
        { "empty", 0, "[empty slot]", {}, 0, false, false },
        { "loaded", 1, "ZQ Test Latency", "1.33 ms   12 %   pk 41 %", SlotComponent::statisticsColour, false, false },
        { "bypassed", 2, "ZQ Test Gain", "0.00 ms   3 %   pk 5 %", SlotComponent::statisticsColour, true, false },
        // The colour follows the exact peak: 100.4 shows as 100, but over.
        { "overloaded", 3, "ZQ Test Gain", "0.00 ms   80 %   pk 100 %", SlotComponent::overloadColour, false, false },
        { "sidechain-at-100", 4, "ZQ Test Sidechain", "0.00 ms   20 %   pk 100 %", SlotComponent::statisticsColour,
          false, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The widget is built unattached for each case. Snapshots paint it without putting it on
        // screen, and the slot index chooses which model slot it reflects.
        SlotComponent slot (c.slot, channel (0), nullptr, windows);
        const auto image = drawn (slot);
        saveSnapshot (slot, c.name);

        const bool empty = c.statistics.isEmpty();
        EXPECT_EQ (slot.isEmpty(), empty);
        // Column 0 is the outline, so x 1 is the first fill pixel inside it.
        EXPECT_EQ (image.getPixelAt (1, 40),
                   juce::Colour (empty ? SlotComponent::emptyFillColour : SlotComponent::loadedFillColour))
            << "fill (a bypassed slot fills like a loaded one)";
        EXPECT_EQ (image.getPixelAt (0, 40), juce::Colour (SlotComponent::outlineColour));

        // The name: its text, its colour, and drawn in that colour.
        const auto nameColour = juce::Colour (empty ? SlotComponent::emptyNameColour : SlotComponent::loadedNameColour);
        EXPECT_EQ (slot.getNameLabel().getText(), c.title);
        EXPECT_EQ (slot.getNameLabel().findColour (juce::Label::textColourId), nameColour);
        // A 2 px inset on each side of the 150 px wide slot gives 146 px. Statistics sit at y 28
        // and the CPU bar at y 46, stacked under the name.
        EXPECT_EQ (slot.getNameLabel().getBounds(), juce::Rectangle<int> (2, 2, 146, 24));
        // A count above 30 is taken as evidence that glyphs were painted, not just a background
        // that happens to be near the colour.
        EXPECT_GT (pixelsNear (image, slot.getNameLabel().getBounds(), nameColour), 30) << "name drawn";

        EXPECT_EQ (slot.getStatisticsLabel().isVisible(), ! empty);
        EXPECT_EQ (slot.getCpuBar().isVisible(), ! empty);
        EXPECT_EQ (slot.getBypassButton().isVisible(), ! empty);
        EXPECT_EQ (slot.getSidechainButton().isVisible(), c.sidechainShown);
        // The row top is 54 in every case, including the empty one, where the buttons are hidden.
        EXPECT_EQ (slot.getButtonRowTop(), 54);
        if (empty)
            continue;

        EXPECT_EQ (slot.getStatisticsLabel().getText(), c.statistics);
        const auto statisticsColour = juce::Colour (c.statisticsColour);
        EXPECT_EQ (slot.getStatisticsLabel().findColour (juce::Label::textColourId), statisticsColour);
        EXPECT_EQ (slot.getStatisticsLabel().getBounds(), juce::Rectangle<int> (2, 28, 146, 16));
        // The tolerance here is tighter, 16 rather than 24, so the normal and overload colours are
        // not confused.
        EXPECT_GT (pixelsNear (image, slot.getStatisticsLabel().getBounds(), statisticsColour, 16), 20)
            << "statistics drawn";
        EXPECT_EQ (slot.getCpuBar().getBounds(), juce::Rectangle<int> (2, 46, 146, 6));
        // The bar clamps its peak to 100. Slot 3's stored 100.4 must read back as 100, while lower
        // peaks pass through unchanged.
        EXPECT_EQ (slot.getCpuBar().getPeakPercent(), juce::jmin (100.0f, channel (0).graph->slotPeakLoadPercent[c.slot].load()));

        EXPECT_EQ (slot.getBypassButton().getState(), c.bypassOn);
        const auto bypassBounds = slot.getBypassButton().getBounds();
        // With a sidechain button the 146 px row splits as 72 + 2 gap + 72, which puts Bypass at x
        // 76. Without one, Bypass spans the whole row.
        if (c.sidechainShown)
        {
            EXPECT_EQ (slot.getSidechainButton().getBounds(), juce::Rectangle<int> (2, 54, 72, 24));
            EXPECT_EQ (bypassBounds, juce::Rectangle<int> (76, 54, 72, 24));
            EXPECT_TRUE (slot.getSidechainButton().getToggleState()) << "a source is set";
        }
        else
        {
            EXPECT_EQ (bypassBounds, juce::Rectangle<int> (2, 54, 146, 24));
        }

        // The Bypass button's face: orange while bypassed.
        const auto face = image.getPixelAt (bypassBounds.getX() + 6, bypassBounds.getCentreY());
        const auto orange = juce::Colours::orange.darker (0.4f);
        // The face passes as orange when its hue is within 0.03 of the darkened orange and it is
        // clearly saturated. That must be true exactly when the slot is bypassed.
        EXPECT_EQ (std::abs (face.getHue() - orange.getHue()) < 0.03f && face.getSaturation() > 0.5f, c.bypassOn)
            << "button face " << face.toDisplayString (true);
    }
}

TEST_F (SlotView, StatisticsTextForALatencyAtTheSampleRate)
{
    // Latency in samples over the sample rate, in milliseconds to two places: 64 / 48000 × 1000 =
    // 1.333, shown as "1.33".
    EXPECT_EQ (SlotComponent::statisticsText (64, 48000.0, 0.0f, 0.0f), "1.33 ms   0 %   pk 0 %");
    EXPECT_EQ (SlotComponent::statisticsText (0, 48000.0, 0.0f, 0.0f), "0.00 ms   0 %   pk 0 %");
    // 480 samples give exactly 10 ms; a load of 2.5 rounds to 3 and a peak of 99.5 rounds to 100.
    EXPECT_EQ (SlotComponent::statisticsText (480, 48000.0, 2.5f, 99.5f), "10.00 ms   3 %   pk 100 %")
        << "halves away from zero";
}

TEST_F (SlotView, FollowsTheSlotAsItFillsEmptiesAndIsBypassedElsewhere)
{
    SlotComponent slot (0, channel (0), nullptr, windows);
    ASSERT_TRUE (slot.isEmpty());

    ASSERT_TRUE (insertTestPlugin (*engine, 0, 0, "ZQ Test Gain"));
    // The widget does not follow the model by itself. Each refresh re-reads the slot, and the
    // checks after it show the result.
    slot.refresh();
    EXPECT_FALSE (slot.isEmpty());
    EXPECT_EQ (slot.getNameLabel().getText(), "ZQ Test Gain");
    EXPECT_TRUE (slot.getBypassButton().isVisible());
    EXPECT_EQ (slot.getBypassButton().getBounds(), juce::Rectangle<int> (2, 54, 146, 24)) << "the row is laid out";

    // Only the model flag changes here, with no applySlotBypass call, so the node stays unbypassed
    // while the button shows on.
    channel (0).slots[0].bypassed = true; // as a snapshot recall does
    slot.refresh();
    EXPECT_TRUE (slot.getBypassButton().getState());
    EXPECT_FALSE (channel (0).getSlotNode (0)->isBypassed())
        << "following the model runs no bypass action (that would apply it to the node)";

    // The last slot of a column gets 72 px: the button row shrinks to 16.
    slot.setSize (150, 72);
    // The row runs from y 54 down to 2 px above the bottom edge: 72 − 2 − 54 = 16, as 80 − 2 − 54
    // gave 24 before.
    EXPECT_EQ (slot.getBypassButton().getBounds(), juce::Rectangle<int> (2, 54, 146, 16));
    EXPECT_EQ (slot.getStatisticsLabel().getBounds(), juce::Rectangle<int> (2, 28, 146, 16));

    // Unloading and refreshing must hide every loaded-only part again, not just rename the slot.
    channel (0).unloadSlot (0);
    slot.refresh();
    EXPECT_TRUE (slot.isEmpty());
    EXPECT_EQ (slot.getNameLabel().getText(), "[empty slot]");
    EXPECT_FALSE (slot.getStatisticsLabel().isVisible());
    EXPECT_FALSE (slot.getCpuBar().isVisible());
    EXPECT_FALSE (slot.getBypassButton().isVisible());
}

TEST_F (SlotView, TwoConfirmedTapsBypassTheSlot)
{
    Clock::Fake clock; // however slow the machine, the taps are 0 ms apart
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 0, "ZQ Test Gain"));
    SlotComponent slot (0, channel (0), nullptr, windows);
    auto node = channel (0).getSlotNode (0);
    juce::Component window;
    window.setSize (150, 80);
    window.addAndMakeVisible (slot);
    // The window must be shown and focused, because the taps below are real input events sent to
    // screen positions.
    ASSERT_TRUE (showAndFocus (window));

    // screenCentre gives the button's centre in screen coordinates, since XInput clicks land on
    // the desktop and not in component space.
    const auto button = screenCentre (slot.getBypassButton());
    ASSERT_TRUE (XInput::click (button));
    // Input arrives through the message loop, so the test waits for the armed state rather than
    // checking it right after the click.
    ASSERT_TRUE (waitUntil ([&] { return slot.getBypassButton().isArmed(); }));
    saveWindowImage (window, "bypass-armed");
    EXPECT_FALSE (channel (0).slots[0].bypassed) << "one tap changes nothing";
    ASSERT_TRUE (XInput::click (button));
    ASSERT_TRUE (waitUntil ([&] { return channel (0).slots[0].bypassed; }));
    EXPECT_TRUE (node->isBypassed()) << "applied to the graph node";
    // If the plug-in has no bypass parameter, the expression yields 1.0 and this check passes. If
    // it has one, that parameter must now read 1.
    EXPECT_EQ (node->getProcessor()->getBypassParameter() != nullptr
                   ? node->getProcessor()->getBypassParameter()->getValue()
                   : 1.0f,
               1.0f)
        << "and to the plug-in's own bypass";
}

// The poll: it stamps the engine's slot-timing request and refreshes only
// while the slot is on screen and no window is being dragged.
TEST_F (SlotView, PollsOnlyOnScreenAndOutsideWindowDrags)
{
    Clock::Fake clock;
    juce::Component window;
    window.setSize (150, 80);
    SlotComponent slot (0, channel (0), nullptr, windows);
    window.addAndMakeVisible (slot);
    ASSERT_TRUE (showAndFocus (window));
    // The plug-in is inserted after the slot is built, so the slot can only stop showing empty
    // through a refresh run by the poll.
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 0, "ZQ Test Gain"));
    auto& request = engine->slotTimingRequestMs;

    // A window moved 100 ms ago: no stamp, no refresh.
    lastWindowActivityMs = clock.now() - 100;
    request = 0;
    slot.timerCallback();
    // With activity 100 ms old, the callback neither stamps the request nor refreshes. Together
    // with the next step, this puts the hold-off above 100 ms and at most 250 ms.
    EXPECT_EQ (request.load(), 0u);
    EXPECT_TRUE (slot.isEmpty());

    clock.advance (150); // 250 ms after the move
    slot.timerCallback();
    // The stamp is the fake clock's current time, and the slot now shows the plug-in, so both
    // effects happened in one callback.
    EXPECT_EQ (request.load(), clock.now());
    EXPECT_FALSE (slot.isEmpty());

    // Hidden (another block of channels): nothing.
    slot.setVisible (false);
    // The slot is unloaded while hidden. If the widget still shows it loaded afterwards, no
    // refresh ran.
    channel (0).unloadSlot (0);
    request = 0;
    clock.advance (166);
    slot.timerCallback();
    EXPECT_EQ (request.load(), 0u);
    EXPECT_FALSE (slot.isEmpty());
}

// Channels vanish under their views (a session opened, a snapshot recalled
// with another layout); the slots' timers keep running meanwhile.
TEST_F (SlotView, OutlivesItsChannelWhileItsTimerRuns)
{
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 0, "ZQ Test Gain"));
    ASSERT_TRUE (insertTestPlugin (*engine, 1, 0, "ZQ Test Latency"));
    juce::Component window;
    window.setSize (300, 80);
    SlotComponent first (0, channel (0), nullptr, windows);
    SlotComponent second (0, channel (1), nullptr, windows);
    // The second slot sits beside the first, inside the 300 px window, so both are on screen and
    // both timers poll.
    second.setTopLeftPosition (150, 0);
    window.addAndMakeVisible (first);
    window.addAndMakeVisible (second);
    ASSERT_TRUE (showAndFocus (window));
    ASSERT_FALSE (first.isEmpty());

    ASSERT_TRUE (engine->removeChannel (0));
    // No refresh is called here; only the slot's own running timer can make it notice that the
    // channel is gone.
    EXPECT_TRUE (waitUntil ([&] { return first.isEmpty(); })) << "the running timer notices";
    EXPECT_EQ (first.getChannel(), nullptr);
    EXPECT_EQ (first.getNameLabel().getText(), "[empty slot]");
    // Both calls run with no channel behind the slot and must return without touching the removed
    // channel.
    first.refresh();
    first.timerCallback();

    engine.reset(); // every channel at once
    EXPECT_TRUE (waitUntil ([&] { return second.isEmpty(); }));
    // Pumping messages for a while lets the timers fire repeatedly with the whole engine gone.
    pumpMessages (400);
    second.timerCallback();
    saveWindowImage (window, "channels-gone");
}
// A plug-in that offers a key input but refuses every layout with it on
// hears no route: its sidechain button shows greyed with the reason, and
// a route stored for the slot is not shown as set.
TEST_F (SlotView, ASidechainButtonShowsARouteSetOnlyWhereThePlugInHearsIt)
{
    // The test plug-in reads this variable when it is inserted. The variable is cleared before the
    // assert, so a failed insert still cannot leak it into slot 1's insert or into later tests.
    setenv ("ZQ_TEST_KEY_DECLARATION", "refused", 1);
    const bool refusedInserted = insertTestPlugin (*engine, 0, 0, "ZQ Test Sidechain", { true });
    unsetenv ("ZQ_TEST_KEY_DECLARATION");
    ASSERT_TRUE (refusedInserted);
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 1, "ZQ Test Sidechain"));
    // The route is accepted for both slots, including the refused one, so the refused slot has a
    // stored route that the widget must not show as set.
    for (int s : { 0, 1 })
        ASSERT_EQ (channel (0).setSidechainSource (s, { 1, RackChannel::tapInput }), "");

    const struct
    {
        const char* name;
        int slot;
        bool heard;
    } cases[] = { { "key-refused", 0, false }, { "key-heard", 1, true } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SlotComponent slot (c.slot, channel (0), nullptr, windows);
        saveSnapshot (slot, c.name);
        auto& button = slot.getSidechainButton();
        EXPECT_TRUE (button.isVisible());
        EXPECT_EQ (button.isEnabled(), c.heard);
        // The button stays visible in both cases, but is enabled and toggled on only where the
        // plug-in accepted a layout with the key input on.
        EXPECT_EQ (button.getToggleState(), c.heard) << "the stored route shows as set only where it is heard";
        EXPECT_EQ (button.getTooltip(), c.heard ? "Sidechain source.\nPick which channel feeds this plugin's key input."
                                                : SlotComponent::keyRefusedTooltip);
    }
}
} // namespace
} // namespace zq::test
