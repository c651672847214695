// The main component on the real engine: its layout at several widths, the
// 250 ms tick (measurement flags, CPU and dropout display), the global
// actions from the toolbar, the keyboard and learned MIDI, tap tempo, and the
// session label.

#include "UiTestSupport.h"

#include "engine/PerformanceMode.h"
#include "engine/RackChannel.h"
#include "harness/TestHome.h"
#include "harness/TestPlugins.h"
#include "ui/rack/RackChannelComponent.h"
#include "ui/rack/RackColumns.h"
#include "ui/rack/SlotComponent.h"
#include "ui/rack/SnapshotBar.h"
#include "ui/settings/PerformanceModePanel.h"
#include "uiharness/Screenshots.h"

#include <cmath>
#include <thread>

namespace zq::test
{
namespace
{
using Bounds = juce::Rectangle<int>;

// A main component whose driver reports a scripted xrun counter.
class ScriptedXrunsComponent : public MainComponent
{
public:
    using MainComponent::MainComponent;
    // The driver's xrun counter as the component reads it. It is cumulative: the drops label shows
    // the rise since the counter was last taken as a baseline, so 12 while unsettled and then 18
    // once settled shows "DROPS 6".
    int xruns = 0;
    // Reported as the first field of DeviceXruns; every case here keeps it true, so the counter is
    // always read as coming from a device.
    bool hasDevice = true;
    // While false, the component counts nothing and raises no alert, and the counter's value at
    // that time is not counted later.
    bool settled = true;
    // When true, the drops label gives up its count and shows "NO AUDIO\nretrying". When it goes
    // false again, the label shows "AUDIO BACK" for DropoutCounter::deviceBackShownMs.
    bool audioDown = false;
    // Average rack load in percent of a block's time. The dropouts notice blames the plugins from
    // 50 upwards; at 49 it does not.
    float rackLoadPercent = 0.0f;
    // Slowest block in percent of its time. A value above 100, such as 156, makes the notice blame
    // the plugins even at a low average, and the notice quotes it.
    float rackPeakLoadPercent = 0.0f;
    // The JACK buffer in samples. The notice compares it with 256, the largest block the rack
    // takes. Below 256 it advises raising the block size; at 256 it says the largest is already in
    // use; above 256 it quotes the size as it is.
    int blockSize = 128;

protected:
    // Every poll reads the scripted fields through this override. They are passed in the order
    // DeviceXruns declares them, so a change to that struct's field order must be matched here.
    DeviceXruns readDeviceXruns() const override { return { hasDevice, xruns, settled, audioDown, blockSize }; }
    // The rack load for the dropouts notice is read through this override instead of from the
    // engine, so each row of a test can set it directly.
    RackLoad readRackLoad() const override { return { rackLoadPercent, rackPeakLoadPercent }; }
};

// Runs each test on a real engine with a ScriptedXrunsComponent built in SetUp, and a fake clock
// that drives the component's timing. Tests call timerCallback and pollAudioDropouts themselves
// rather than waiting for the 250 ms timer.
class MainComponentTest : public EngineWithWindowTest
{
protected:
    // Set in the constructor because gtest builds the fixture before it calls SetUp, so the base
    // fixture's SetUp already sees the flag.
    MainComponentTest() { dropoutsAreScripted = true; }

    // Builds the component only after the base has made the engine, because the component is
    // constructed on that engine.
    void SetUp() override
    {
        EngineWithWindowTest::SetUp();
        // When the base fixture skips the test there is no usable engine, so no component is made,
        // and every test body is then skipped too.
        if (IsSkipped())
            return;
        // Each test gets a fresh component with the default scripted state: a settled device, no
        // xruns, no load and a 128-sample block.
        component = std::make_unique<ScriptedXrunsComponent> (*engine);
    }

    // Tears down in the reverse order of SetUp.
    void TearDown() override
    {
        // Destroyed before the engine. Its destructor clears callbacks it installed on the engine,
        // such as onPluginNodeRemoved, so the engine must still exist at that point.
        component.reset();
        EngineWithWindowTest::TearDown();
    }

    // One expected placement: a control, the rectangle it must occupy, and a name for the failure
    // message.
    struct Placement
    {
        const char* name;
        juce::Component* control;
        Bounds bounds;
    };

    // Resizes the component, which lays it out, and checks each control's bounds against the
    // table. Each mismatch is reported with the control's name and the size, so one call can
    // report several faults.
    void expectLayout (int width, int height, const std::vector<Placement>& table)
    {
        component->setSize (width, height);
        for (const auto& p : table)
            EXPECT_EQ (p.control->getBounds(), p.bounds) << p.name << " at " << width << " x " << height;
    }

    // Pairs the rectangles, in the order given, with the toolbar controls in the fixed order
    // below, ending with the rack area. With fewer than thirteen rectangles the remaining controls
    // go unchecked; the list must not hold more than thirteen.
    std::vector<Placement> toolbar (std::initializer_list<Bounds> bounds)
    {
        auto& c = *component;
        // This order is the contract with the callers: the cpu text and cpu bar share an x
        // position, and the rack area comes last.
        juce::Component* controls[] = { &c.titleLabel, &c.modeButton, &c.sessionLabel, &c.cpuLabel, &c.cpuBar,
                                         &c.dropsLabel, &c.bypassAllButton, &c.muteAllButton, &c.tapButton,
                                         &c.muteEnableButton, &c.settingsButton, &c.fullButton,
                                         &c.getRackArea() };
        const char* names[] = { "title", "mode", "session", "cpu text", "cpu bar", "drops", "bypass all",
                                "mute all", "tap", "mute enable", "settings", "full", "rack area" };
        std::vector<Placement> table;
        // One index walks both arrays in step with the initializer list, because an
        // initializer_list cannot be indexed.
        size_t i = 0;
        for (const auto& b : bounds)
        {
            table.push_back ({ names[i], controls[i], b });
            ++i;
        }
        return table;
    }

    // Reset in TearDown, and in some tests earlier, to check that callbacks arriving after the
    // component has gone do nothing.
    std::unique_ptr<ScriptedXrunsComponent> component;
    // The time source for the component's timing. Tests move it with set and advance, and the
    // dropout colours, the tap intervals and the measurement stamps all follow it.
    Clock::Fake clock;
};

//==============================================================================
// Layout.

TEST_F (MainComponentTest, LayoutAtTheDefaultSize)
{
    // The title gives up its spare room so that the session name keeps its
    // minimum and the global switches stay centred.
    expectLayout (1400, 813,
                  toolbar ({ { 8, 5, 149, 38 }, { 161, 7, 92, 34 }, { 259, 9, 120, 30 }, { 385, 5, 120, 30 },
                             { 385, 37, 120, 6 }, { 512, 9, 88, 30 }, { 607, 5, 90, 38 }, { 703, 5, 90, 38 },
                             { 1014, 5, 90, 38 }, { 1110, 5, 90, 38 }, { 1206, 5, 90, 38 }, { 1302, 5, 90, 38 },
                             { 4, 52, 1376, 693 } }));
    // The block bar shows only when there are more columns than one block holds. With no channels
    // there is none, so the rack area reaches down to the snapshot bar.
    EXPECT_FALSE (component->getBlockBar().isVisible()) << "no columns, no block bar";
    // Constructing the component sets the default size, so these checks hold without any setSize
    // call.
    EXPECT_EQ (component->getWidth(), MainComponent::defaultWidth);
    EXPECT_EQ (component->getHeight(), MainComponent::defaultHeight());

    // The snapshot bar takes the bottom 64 px at full width.
    ASSERT_NE (dynamic_cast<SnapshotBar*> (component->getSnapshotBar()), nullptr);
    // The snapshot bar's top is 813 - 64 = 749. The rack area above it ends at 52 + 693 = 745,
    // which leaves a 4 px gap.
    EXPECT_EQ (component->getSnapshotBar()->getBounds(), Bounds (0, 749, 1400, 64));
}

TEST_F (MainComponentTest, LayoutWhenWide)
{
    // A plain component replaces the snapshot bar, to show that layout places whatever bar is set,
    // not only a SnapshotBar.
    component->setSnapshotBar (std::make_unique<juce::Component>());
    // The title has its full width and the session name grows; the rack area stops at 1376 px.
    expectLayout (1920, 1000,
                  toolbar ({ { 8, 5, 230, 38 }, { 242, 7, 92, 34 }, { 340, 9, 299, 30 }, { 645, 5, 120, 30 },
                             { 645, 37, 120, 6 }, { 772, 9, 88, 30 }, { 867, 5, 90, 38 }, { 963, 5, 90, 38 },
                             { 1534, 5, 90, 38 }, { 1630, 5, 90, 38 }, { 1726, 5, 90, 38 }, { 1822, 5, 90, 38 },
                             { 4, 52, 1376, 880 } }));
    // Again the bottom 64 px: 1000 - 64 = 936, across the full 1920 width.
    EXPECT_EQ (component->getSnapshotBar()->getBounds(), Bounds (0, 936, 1920, 64));
}

// Sweeps every width from the minimum up to 2560 in 7 px steps, at the minimum height. The cpu bar
// and the rack area are left out, because the bar sits under the cpu text by design.
TEST_F (MainComponentTest, NoToolbarControlsOverlapAtAnyWidthTheWindowAllows)
{
    auto& c = *component;
    const std::vector<std::pair<const char*, juce::Component*>> controls {
        { "title", &c.titleLabel },         { "mode", &c.modeButton },         { "session", &c.sessionLabel },
        { "cpu", &c.cpuLabel },             { "drops", &c.dropsLabel },        { "bypass all", &c.bypassAllButton },
        { "mute all", &c.muteAllButton },   { "tap", &c.tapButton },           { "mute enable", &c.muteEnableButton },
        { "settings", &c.settingsButton },  { "full", &c.fullButton }
    };
    // A step of 7 px does not divide the usual widths, so the sweep lands on many uneven sizes.
    for (int width = MainComponent::minimumWidth(); width <= 2560; width += 7)
    {
        c.setSize (width, MainComponent::minimumHeight());
        for (size_t i = 0; i < controls.size(); ++i)
        {
            const auto a = controls[i].second->getBounds();
            // 88 px is the narrowest any of these controls may become; the drops label is 88 wide
            // even at the default size.
            EXPECT_GE (a.getWidth(), 88) << controls[i].first << " squeezed at " << width;
            EXPECT_TRUE (c.getLocalBounds().contains (a)) << controls[i].first << " outside at " << width;
            // Each pair is checked once, because j starts after i.
            for (size_t j = i + 1; j < controls.size(); ++j)
                EXPECT_FALSE (a.intersects (controls[j].second->getBounds()))
                    << controls[i].first << " and " << controls[j].first << " overlap at " << width;
        }
        // Stops at the first width that fails, so one layout fault does not repeat for every width
        // that follows.
        if (HasFailure())
            return;
    }
}

// With a usual window frame the least size fits a 1280 x 720 work area.
// There the toolbar, the block bar and the snapshot bar stay whole, the
// slots keep their height, and the rack scrolls to each of them.
TEST_F (MainComponentTest, AtTheLeastSizeTheRackScrollsToEverySlotBetweenTheToolbarAndTheBars)
{
    // Leaves 10 px on each side for a window frame.
    EXPECT_LE (MainComponent::minimumWidth() + 2 * 10, 1280);
    // Leaves 80 px of height for a title bar and frame.
    EXPECT_LE (MainComponent::minimumHeight() + 80, 720);

    // Nine channels is one more than a block shows, which makes the block bar appear and leaves
    // eight columns visible.
    for (int i = 0; i < 9; ++i)
        engine->rackEngine.addChannel (1);
    // Columns are not rebuilt when channels are added through the engine alone, so the test
    // rebuilds them before laying out.
    component->rebuildChannelColumns();
    component->setSize (MainComponent::minimumWidth(), MainComponent::minimumHeight());
    auto& c = *component;
    ASSERT_TRUE (c.getBlockBar().isVisible());
    const auto whole = c.getLocalBounds();
    // The C-style casts let the braced list deduce a single juce::Component* element type.
    for (auto* bar : { (juce::Component*) &c.getBlockBar(), c.getSnapshotBar(), (juce::Component*) &c.fullButton,
                       (juce::Component*) &c.muteAllButton, (juce::Component*) &c.titleLabel })
        EXPECT_TRUE (whole.contains (bar->getBounds())) << bar->getBounds().toString();
    // The snapshot bar keeps its full height at the least size; the rack takes the squeeze
    // instead.
    EXPECT_EQ (c.getSnapshotBar()->getHeight(), SnapshotBar::defaultHeight);

    // The rack area must fit between the toolbar and the block bar, and needs scroll bars both
    // ways because it cannot fit either way.
    auto& view = c.getRackArea();
    EXPECT_LE (view.getBottom(), c.getBlockBar().getY());
    EXPECT_GE (view.getY(), c.titleLabel.getBottom());
    EXPECT_TRUE (view.getVerticalScrollBar().isVisible());
    EXPECT_TRUE (view.getHorizontalScrollBar().isVisible());

    const auto columns = findAll<RackChannelComponent> (*component);
    ASSERT_EQ (columns.size(), (size_t) 9);
    int shownColumns = 0;
    for (auto* shown : columns)
    {
        if (! shown->isVisible())
            continue;
        ++shownColumns;
        const auto slots = findAll<SlotComponent> (*shown);
        // Each one-slot channel still shows five slot components here.
        ASSERT_EQ (slots.size(), (size_t) 5);
        for (auto* slot : slots)
        {
            // 80 px is a slot's full height. Any shorter would mean the layout shrank the slots to
            // fit.
            EXPECT_EQ (slot->getHeight(), 80) << "a slot cut short";
            // Scrolled to, the slot lies whole in the view.
            const auto inRack = view.getViewedComponent()->getLocalArea (slot, slot->getLocalBounds());
            // Puts the slot's bottom-right corner at the view's bottom-right. The viewport clamps
            // the position within its content, so a slot near the top-left still ends up whole in
            // view.
            view.setViewPosition (inRack.getRight() - view.getViewWidth(), inRack.getBottom() - view.getViewHeight());
            EXPECT_TRUE (view.getViewArea().contains (inRack)) << inRack.toString() << " not in " << view.getViewArea().toString();
        }
    }
    // Only one block of eight columns shows at a time; the ninth column is hidden.
    EXPECT_EQ (shownColumns, 8);
}

// The rack scrolls only in the direction it does not fit, with no scroll
// bar where everything shows.
TEST_F (MainComponentTest, TheRackScrollsOnlyWhereItDoesNotFit)
{
    // Each row gives a window size, a channel count, and whether a horizontal or vertical scroll
    // bar must show.
    const struct
    {
        int width, height, channels;
        bool across, down;
    } table[] = {
        { MainComponent::defaultWidth, MainComponent::defaultHeight(), 9, false, false },
        { 1920, 1000, 3, false, false },
        { 1366, MainComponent::defaultHeight(), 8, true, false }, // a whole block is 1366 wide, the rack 1358
        { 1366, MainComponent::defaultHeight(), 3, false, false },
        { 1600, 700, 3, false, true },
        { MainComponent::minimumWidth(), MainComponent::minimumHeight(), 8, true, true },
        { MainComponent::minimumWidth(), MainComponent::minimumHeight(), 0, false, false }, // the add panel alone
    };
    for (const auto& row : table)
    {
        // Grows or shrinks the channel count from whatever the previous row left, so the rows run
        // against one engine in order.
        while ((int) engine->rackEngine.channels.size() < row.channels)
            engine->rackEngine.addChannel (1);
        // Removes from the last index, so the remaining channels keep their indices.
        while ((int) engine->rackEngine.channels.size() > row.channels)
            engine->rackEngine.removeChannel ((int) engine->rackEngine.channels.size() - 1);
        component->rebuildChannelColumns();
        component->setSize (row.width, row.height);
        auto& view = component->getRackArea();
        const auto at = juce::String (row.width) + " x " + juce::String (row.height) + " with "
                        + juce::String (row.channels) + " channels";
        EXPECT_EQ (view.getHorizontalScrollBar().isVisible(), row.across) << at;
        EXPECT_EQ (view.getVerticalScrollBar().isVisible(), row.down) << at;
        if (row.channels > 0)
        {
            // With channels present the content is never shorter than a whole column. The height a
            // row lacks is scrolled, not squeezed out of the slots.
            EXPECT_GE (view.getViewedComponent()->getHeight(), RackColumns::wholeHeight()) << at;
        }
        // The content never ends short of the view's width, including with no channels, where only
        // the add panel shows.
        EXPECT_EQ (view.getViewedComponent()->getWidth() >= view.getViewWidth(), true) << at;
    }
}

TEST_F (MainComponentTest, ALongSessionNameIsShortenedKeepingItsChangedMarkAndTheWholeNameInTheTooltip)
{
    // Six copies of "Rehearsal " give 60 characters, trimmed to 59. That is wider than the label
    // at the default size.
    const auto name = juce::String::repeatedString ("Rehearsal ", 6).trim();
    const auto folder = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Sessions");
    // Creating a session renames it, and the label follows asynchronously through message-thread
    // notifications.
    ASSERT_TRUE (engine->sessionManager.createSession (name, folder));
    engine->sessionManager.markDirty();
    component->setSize (MainComponent::defaultWidth, MainComponent::defaultHeight());
    // Waits for the " *" mark, since a dirty session reaches the label only through the message
    // loop.
    ASSERT_TRUE (runMessagesUntil ([&] { return component->sessionLabel.getText().endsWith (" *"); }, 10.0));

    const auto text = component->sessionLabel.getText();
    EXPECT_TRUE (text.startsWith ("| Rehearsal")) << text;
    // U+2026, the horizontal ellipsis, marks where the name was cut.
    EXPECT_TRUE (text.containsChar ((juce::juce_wchar) 0x2026)) << text;
    // 10 px of margin within the label, so the shortened text fits on one line without wrapping.
    EXPECT_LE (component->sessionLabel.getFont().getStringWidthFloat (text),
               (float) component->sessionLabel.getWidth() - 10.0f) << "one line, inside the label";
    // The tooltip starts with the whole name, whatever the label cuts.
    EXPECT_TRUE (component->sessionLabel.getTooltip().startsWith (name)) << component->sessionLabel.getTooltip();

    // Wide enough again, the whole name comes back.
    component->setSize (2560, MainComponent::defaultHeight());
    // At 2560 px the whole name fits, so relaying out restores it, with the "| " prefix and the "
    // *" mark.
    EXPECT_EQ (component->sessionLabel.getText(), "| " + name + " *");
}

//==============================================================================
// The 250 ms tick.

TEST_F (MainComponentTest, MeasurementFlagsFollowTheStamps)
{
    auto& rack = engine->rackEngine;
    // t0 is read from the fake clock, so every stamp and tick below is relative to it.
    const auto t0 = clock.now();
    const struct
    {
        juce::uint32 atMs;
        // A stamp is the clock reading at which something last asked for a measurement. A request
        // lasts under 500 ms: a stamp made at +200 still counts at +699, when it is 499 ms old,
        // and no longer counts at +700.
        juce::uint32 slotStamp, instrumentationStamp; // 0 = never stamped
        bool slotTiming, instrumentation;
    } ticks[] = {
        { t0, 0, 0, true, false },                       // nobody asked: slot timing on
        { t0 + 250, t0 + 200, 0, true, false },          // a fresh slot stamp
        { t0 + 699, t0 + 200, 0, true, false },          // 499 ms old
        { t0 + 700, t0 + 200, 0, false, false },         // 500 ms old: off
        { t0 + 950, t0 + 200, t0 + 900, false, true },   // the diagnostics page asks
        { t0 + 1400, t0 + 1300, t0 + 900, true, false }, // its stamp aged out
    };
    for (const auto& t : ticks)
    {
        // Each row sets the clock and both stamps, then runs one tick, and checks the two enabled
        // flags the tick derives from them.
        clock.set (t.atMs);
        rack.slotTimingRequestMs = t.slotStamp;
        rack.instrumentationRequestMs = t.instrumentationStamp;
        // Called directly, so the flags follow only the stamps and the fake clock, not the real
        // timer.
        component->timerCallback();
        EXPECT_EQ (rack.slotTimingEnabled.load(), t.slotTiming) << "at +" << (t.atMs - t0);
        EXPECT_EQ (rack.instrumentationEnabled.load(), t.instrumentation) << "at +" << (t.atMs - t0);
    }
}

TEST_F (MainComponentTest, DropsFollowAScriptedXrunCountWithColourTiming)
{
    auto& drops = component->dropsLabel;
    // Both lambdas read the label's current colours, so each check sees what the last poll set.
    auto background = [&] { return drops.findColour (juce::Label::backgroundColourId); };
    auto textColour = [&] { return drops.findColour (juce::Label::textColourId); };

    // With the driver counter at 0 the label shows "DROPS 0" in its idle colours.
    component->pollAudioDropouts();
    EXPECT_EQ (drops.getText(), "DROPS 0");
    EXPECT_EQ (background(), juce::Colour (0xff20202c));
    EXPECT_EQ (textColour(), juce::Colour (0xff808080));

    // Three new xruns: the count shows at once, with a white-on-alert colour, and one log line
    // gives both the driver counter and the accumulated count.
    component->xruns = 3;
    component->pollAudioDropouts();
    EXPECT_EQ (drops.getText(), "DROPS 3");
    EXPECT_EQ (background(), juce::Colour (0xffff0000));
    EXPECT_EQ (textColour(), juce::Colours::white);
    EXPECT_TRUE (log.contains ("[AUDIO] xrun detected (driver counter now 3, accumulated 3)")) << log.text();

    // The strong alert colour lasts until 2500 ms after the dropout: at 2499 ms it is still shown,
    // and from 2500 ms the label changes to the dimmer colour.
    clock.advance (2499);
    component->pollAudioDropouts();
    EXPECT_EQ (background(), juce::Colour (0xffff0000)) << "still red 2499 ms after the dropout";
    clock.advance (1);
    component->pollAudioDropouts();
    EXPECT_EQ (background(), juce::Colour (0xff5a1010)) << "dark red from 2500 ms on";
    // Three dropouts are too few for the modal warning.
    EXPECT_EQ (alerts.size(), 0);

    // A rise from 3 to 8 is five within ten seconds, and that raises the warning once.
    component->xruns = 8; // five more within ten seconds
    component->pollAudioDropouts();
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts.last().title, "Audio dropouts detected");
    EXPECT_TRUE (alerts.last().message.startsWith ("Zantoq Engineer Corvane detected several audio dropouts"));
    EXPECT_EQ (drops.getText(), "DROPS 8");

    // A click on the counter resets it and re-arms the warning; the tooltip
    // says the count runs from the launch or from that click (the
    // Diagnostics page counts from its own opening, and says so).
    EXPECT_TRUE (drops.getTooltip().startsWith ("Audio dropouts (xruns) since launch, or since you last clicked here."))
        << drops.getTooltip();
    auto mouse = juce::Desktop::getInstance().getMainMouseSource();
    // A mouse event whose event and originating component are both the drops label, so mouseDown
    // treats it as a click on the counter.
    const juce::MouseEvent click (mouse, {}, {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &drops, &drops, juce::Time::getCurrentTime(),
                                  {}, juce::Time::getCurrentTime(), 1, false);
    // Sent to the main component, which reacts to clicks on the drops label: it resets the count
    // to zero and re-arms the warning.
    component->mouseDown (click);
    EXPECT_EQ (drops.getText(), "DROPS 0");
    EXPECT_TRUE (drops.getTooltip().startsWith ("No audio dropouts since launch, or since you last clicked here."))
        << drops.getTooltip();
    // The reset took 8 as the new baseline, so 13 is five more, and the warning fires a second
    // time.
    component->xruns = 13;
    component->pollAudioDropouts();
    EXPECT_EQ (alerts.size(), 2);
}

// A device that just started is not the rack's fault, and an empty rack is
// not blamed for its load; a lost device takes the counter's place.
TEST_F (MainComponentTest, DropsCountOnceTheDeviceSettledAndTheDeviceStateTakesTheirPlace)
{
    auto& drops = component->dropsLabel;
    // The first blocks after a device starts belong to the device, so nothing is counted while it
    // has not settled.
    component->settled = false;
    component->xruns = 12;
    component->pollAudioDropouts();
    EXPECT_EQ (drops.getText(), "DROPS 0") << "the first blocks of a device are its own";
    EXPECT_EQ (alerts.size(), 0);

    component->settled = true;
    // Once settled, only the rise past the unsettled reading counts: 18 - 12 = 6, which is enough
    // for the warning.
    component->xruns = 18;
    component->pollAudioDropouts();
    EXPECT_EQ (drops.getText(), "DROPS 6");
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_TRUE (alerts.last().message.startsWith ("Zantoq Engineer Corvane detected several audio dropouts in a "
                                                    "short window while no plugin is loaded"))
        << alerts.last().message;
    // With an empty rack there is no heaviest plugin to name.
    EXPECT_FALSE (alerts.last().message.contains ("heaviest plugin")) << "there is none";

    // A lost device replaces the count in the label and tooltip, without a modal alert.
    component->audioDown = true;
    component->pollAudioDropouts();
    EXPECT_EQ (drops.getText(), "NO AUDIO\nretrying");
    EXPECT_EQ (drops.findColour (juce::Label::backgroundColourId), juce::Colour (0xffff0000));
    EXPECT_TRUE (drops.getTooltip().startsWith ("The audio device is lost")) << drops.getTooltip();

    component->audioDown = false;
    component->pollAudioDropouts();
    EXPECT_EQ (drops.getText(), "AUDIO BACK");
    // After this much time "AUDIO BACK" gives way to the count again, which kept its value of 6
    // while the device was down.
    clock.advance (DropoutCounter::deviceBackShownMs);
    component->pollAudioDropouts();
    EXPECT_EQ (drops.getText(), "DROPS 6") << "back to counting";
    EXPECT_EQ (alerts.size(), 1) << "the device state is never a modal alert";
}

// The run-time limit dropped the audio thread to normal scheduling: the
// counter's place says so, on screen, until the thread has real-time
// priority again.
TEST_F (MainComponentTest, AnAudioThreadWithoutRealtimePriorityShowsInTheCountersPlace)
{
    // Any size that lays the label out works for the screenshot below; 1400 x 760 is used here.
    component->setSize (1400, 760);
    auto& drops = component->dropsLabel;
    auto& watch = engine->getAudioThreadPriorityWatch();
    // One thread id used for every tick that concerns the same audio thread.
    constexpr uint32_t audioThread = 31337;
    // The first tick lists no threads, and the label keeps counting.
    watch.tick ({}, audioThread, 0);
    component->pollAudioDropouts();
    ASSERT_EQ (drops.getText(), "DROPS 0");

    // Listing the audio thread among the ticked threads makes the counter's place say that it
    // lacks real-time priority.
    watch.tick ({ audioThread }, audioThread, 0);
    component->pollAudioDropouts();
    EXPECT_EQ (drops.getText(), "NO RT\npriority");
    EXPECT_TRUE (drops.getTooltip().startsWith ("The audio thread runs without real-time priority")) << drops.getTooltip();
    // Rendered to a file and loaded back, so the check looks at real pixels rather than the
    // label's properties.
    const auto picture = juce::ImageFileFormat::loadFrom (saveSnapshot (*component, "audio-thread-without-realtime"));
    ASSERT_TRUE (picture.isValid());
    const auto place = drops.getBoundsInParent();
    // Two pixels inside the label's top-left corner, where the background shows and the text does
    // not reach.
    EXPECT_EQ (picture.getPixelAt (place.getX() + 2, place.getY() + 2), juce::Colour (0xffc05800));
    // More than 20 pixels that differ from the background show that the text was actually drawn.
    EXPECT_GT (inkPixels (picture, place), 20) << "its text is drawn";

    // A new device start set its thread up afresh.
    watch.tick ({}, audioThread + 1, 100);
    component->pollAudioDropouts();
    EXPECT_EQ (drops.getText(), "DROPS 0");
    EXPECT_EQ (alerts.size(), 0) << "never a modal alert";
}

// The notice once blamed "the active plugin load" whenever a plug-in was
// loaded, also with the rack's load at 1 %, cleared the plug-ins while one
// block took 156 % of its time, told a server at the largest block to raise
// it, and took a server at 512 for one at the largest block (256): it says
// what the rack knows. So does the counter's tooltip.
TEST_F (MainComponentTest, TheDropoutsNoticeBlamesThePluginsOnlyWhenTheRacksLoadWasHigh)
{
    const struct
    {
        const char* name;
        bool withPlugin;
        float load;
        float peak;
        int block;
        const char* says;
        bool namesTheHeaviestPlugin;
        const char* tooltipSays;
    } table[] = {
        { "empty rack", false, 90.0f, 95.0f, 128, "in a short window while no plugin is loaded - ", false,
          "\nNo plugin is loaded: the JACK server's buffer may be too small" },
        { "empty rack at the largest block", false, 90.0f, 95.0f, 256,
          "while no plugin is loaded, and the JACK server already runs the largest buffer the rack takes (256 "
          "samples)", false, "\nNo plugin is loaded, and the JACK server already runs the largest buffer" },
        // A server above the largest block: said as it is, not as the largest.
        { "empty rack above the largest block", false, 90.0f, 95.0f, 512,
          "while no plugin is loaded, and the JACK server runs a buffer of 512 samples, above the largest the rack "
          "takes (256 samples)", false, "\nNo plugin is loaded, and the JACK server runs a buffer of 512 samples" },
        { "plug-ins at a low load", true, 3.4f, 20.0f, 128,
          "in a short window while the rack used on average no more than 3 % of each block's time - its plugins "
          "did not cause them: ", false, "Either raise the JACK server's buffer" },
        { "plug-ins just below half", true, 49.0f, 99.0f, 128, "no more than 49 % of each block's time", false,
          "Either raise the JACK server's buffer" },
        { "plug-ins at half the block", true, 50.0f, 60.0f, 128, "your current JACK buffer may be too small for the active "
                                                      "plugin load.", true, "Either raise the JACK server's buffer" },
        { "one block past its time", true, 4.0f, 156.0f, 128, "your current JACK buffer may be too small for the active "
          "plugin load. The rack's slowest block took 156 % of its time.", true, "Either raise the JACK server's buffer" },
        { "plug-ins at the largest block", true, 70.0f, 80.0f, 256, "the active plugin load is too heavy for this "
          "machine, and the JACK server already runs the largest buffer the rack takes (256 samples).", true,
          "the JACK server already runs the largest buffer the rack takes (256 samples), so reduce the per-channel "
          "plugin load." },
        { "plug-ins above the largest block at a low load", true, 3.0f, 20.0f, 512,
          "another program may be taking the CPU, and the JACK server runs a buffer of 512 samples, above the largest "
          "the rack takes (256 samples).", false, "the JACK server runs a buffer of 512 samples, above the largest" },
        { "plug-ins above the largest block", true, 70.0f, 80.0f, 512, "the active plugin load is too heavy for this "
          "machine, and the JACK server runs a buffer of 512 samples, above the largest the rack takes (256 "
          "samples).", true, "the JACK server runs a buffer of 512 samples, above the largest the rack takes (256 "
          "samples), so reduce the per-channel plugin load." },
    };

    // One channel holds the plugin for the rows that want one.
    addChannels ({ 1 });
    for (const auto& row : table)
    {
        SCOPED_TRACE (row.name);
        // The plugin is loaded on the first row that asks for it and is never removed. That works
        // only because every row without a plugin comes before the rows with one.
        if (row.withPlugin && channel (0).getSlotNode (0) == nullptr)
        {
            const auto gain = describeTestPlugin ("ZQ Test Gain");
            engine->scanManager.getKnownPluginList().addType (gain);
            channel (0).loadPluginIntoSlot (0, gain, {}, false);
            ASSERT_TRUE (waitForLoads());
            ASSERT_NE (channel (0).getSlotNode (0), nullptr) << log.text();
        }
        // Re-arms the warning and zeroes the count, so each row's six new xruns raise exactly one
        // notice.
        component->resetDropouts();
        component->rackLoadPercent = row.load;
        component->rackPeakLoadPercent = row.peak;
        component->blockSize = row.block;
        // Six more xruns on the cumulative counter is past the five the warning waits for.
        component->xruns += 6;
        const auto before = alerts.size();
        component->pollAudioDropouts();
        ASSERT_EQ (alerts.size(), before + 1);
        // Each of these notices is flagged as a notice, whatever its wording.
        EXPECT_TRUE (alerts.last().notice);
        EXPECT_TRUE (alerts.last().message.contains (row.says)) << alerts.last().message;
        // A buffer above 256 is reported as its own size, never as "already the largest".
        EXPECT_FALSE (row.block > 256 && alerts.last().message.contains ("already runs the largest buffer"))
            << alerts.last().message;
        EXPECT_EQ (alerts.last().message.contains ("heaviest plugin"), row.namesTheHeaviestPlugin) << alerts.last().message;
        // Advice to raise the block size appears only while the buffer is below 256, the largest
        // the rack takes.
        EXPECT_EQ (alerts.last().message.contains ("Raise the block size"), row.block < 256) << alerts.last().message;
        const auto tooltip = component->dropsLabel.getTooltip();
        EXPECT_TRUE (tooltip.contains (row.tooltipSays)) << tooltip;
        // The tooltip speaks of plugin load exactly when a plugin is loaded.
        EXPECT_EQ (tooltip.contains ("plugin load"), row.withPlugin) << tooltip;
    }
}

TEST_F (MainComponentTest, CpuTextFollowsTheEnginesLoadOnAShowingComponent)
{
    // The tick updates the cpu text only on a showing component, so this one is put on the desktop
    // and made visible first.
    component->addToDesktop (0);
    component->setVisible (true);
    // Zero means no recent window activity, so the tick is not held back.
    lastWindowActivityMs = 0;
    ASSERT_TRUE (runMessagesUntil ([&] { return component->isShowing(); }, 10.0));

    // The label starts as an idle engine's "CPU 0 %  pk 0 %": one block at
    // 60 % of its budget must show up as the smoothed average and the peak.
    const auto& rack = engine->rackEngine;
    // One block's time in milliseconds. For example, 128 samples at 48000 Hz take 2.67 ms.
    const auto budgetMs = rack.blockSize / rack.sampleRate * 1000.0;
    ASSERT_GT (budgetMs, 0.0);
    const auto ticksPerMs = (double) juce::Time::getHighResolutionTicksPerSecond() / 1000.0;
    // One block recorded at 60.2 % of that time, in high-resolution ticks. The 0.2 % keeps the
    // rounding from dropping to 59.
    engine->rackEngine.recordBlockDuration ((juce::int64) std::llround (0.602 * budgetMs * ticksPerMs),
                                            engine->rackEngine.blockSize);
    component->timerCallback();
    // From idle, the one 60 % block shows as a smoothed average of 30 and a peak of 60, and the
    // peak puts the text in the high-load colour.
    EXPECT_EQ (component->cpuLabel.getText(), "CPU 30 %  pk 60 %");
    EXPECT_EQ (component->cpuLabel.findColour (juce::Label::textColourId), CpuLoadDisplay::highColour);

    // Right after a window moved, the tick leaves the display alone.
    component->cpuLabel.setText ("untouched", juce::dontSendNotification);
    // Window activity 100 ms before now makes the tick skip the cpu text, which keeps the
    // placeholder set above.
    lastWindowActivityMs = clock.now() - 100;
    component->timerCallback();
    EXPECT_EQ (component->cpuLabel.getText(), "untouched");
    // Restored so that later ticks in the same process are not held back.
    lastWindowActivityMs = 0;
}

//==============================================================================
// Global actions.

TEST_F (MainComponentTest, MuteAllOffAfterARemovalGivesEveryChannelItsOwnMute)
{
    addChannels ({ 1, 1, 1, 1 });
    channel (1).setMuted (true);
    // Raw pointers, because removing channel 0 below shifts the indices and channel (i) would then
    // name a different channel.
    auto* second = &channel (1);
    auto* third = &channel (2);
    auto* fourth = &channel (3);

    // Mute All also turns Mute Enable on, in the engine and on its button, so the mutes take
    // effect.
    component->setMuteAll (true);
    EXPECT_TRUE (engine->rackEngine.muteEnabled.load()) << "Mute All silences even with Mute Enable off";
    EXPECT_TRUE (component->muteEnableButton.getToggleState());
    for (auto& c : engine->rackEngine.channels)
        EXPECT_TRUE (c->muted);

    // The remove and the add happen while Mute All is on, so the flags saved when it went on no
    // longer match the channel list.
    ASSERT_TRUE (engine->rackEngine.removeChannel (0));
    engine->rackEngine.addChannel (1); // a channel added while Mute All is on
    auto* added = engine->rackEngine.channels.back().get();
    // This channel has no flag saved from before Mute All, so switching off must leave its current
    // state alone.
    added->setMuted (false);

    // Switching off gives each remaining channel its own saved flag; the one that was muted before
    // stays muted.
    component->setMuteAll (false);
    EXPECT_TRUE (second->muted) << "the muted channel stays muted";
    EXPECT_FALSE (third->muted);
    EXPECT_FALSE (fourth->muted);
    EXPECT_FALSE (added->muted) << "a channel without a saved flag is left as it is";
    EXPECT_FALSE (engine->rackEngine.muteEnabled.load()) << "Mute Enable returns to off";
    EXPECT_FALSE (component->muteEnableButton.getToggleState());
    EXPECT_FALSE (component->muteAllButton.getToggleState());
}

TEST_F (MainComponentTest, BypassAllOffAfterARemovalGivesEveryChannelItsOwnBypass)
{
    // The channel with two slots is channel 1, so a channel with more than one slot is among those
    // restored.
    addChannels ({ 1, 2, 1 });
    channel (2).setChannelBypassed (true);
    auto* second = &channel (1);
    auto* third = &channel (2);

    component->setBypassAll (true);
    EXPECT_TRUE (component->bypassAllButton.getToggleState());
    // Removing the first channel shifts the indices, which is why the test checks the saved
    // pointers below.
    ASSERT_TRUE (engine->rackEngine.removeChannel (0));

    component->setBypassAll (false);
    EXPECT_FALSE (second->channelBypassed.load());
    EXPECT_TRUE (third->channelBypassed.load());
}

// Bypass All off gives every channel back the flag it had before. A channel
// played again by hand while it is on plays, Bypass All stays lit, and off
// it gives that channel its flag from before too: the hand's change is lost.
TEST_F (MainComponentTest, BypassAllRestoresTheFlagsAndStaysOnWhenAChannelPlaysByHand)
{
    addChannels ({ 1, 1 });
    channel (1).setChannelBypassed (true);
    // triggerClick runs the click asynchronously, so settleMessages lets it take effect before the
    // checks.
    component->bypassAllButton.triggerClick();
    settleMessages (20);
    EXPECT_TRUE (component->isBypassAllActive());
    EXPECT_TRUE (channel (0).channelBypassed.load());
    component->bypassAllButton.triggerClick();
    settleMessages (20);
    EXPECT_FALSE (component->isBypassAllActive());
    EXPECT_FALSE (channel (0).channelBypassed.load());
    EXPECT_TRUE (channel (1).channelBypassed.load());

    component->bypassAllButton.triggerClick();
    settleMessages (20);
    ASSERT_TRUE (component->isBypassAllActive());
    // A change by hand while Bypass All is on leaves Bypass All lit and does not update its saved
    // flags.
    channel (1).setChannelBypassed (false); // by hand while Bypass All is on
    settleMessages (20);
    EXPECT_TRUE (component->isBypassAllActive());
    EXPECT_TRUE (component->bypassAllButton.getToggleState());
    EXPECT_TRUE (channel (0).channelBypassed.load());
    EXPECT_FALSE (channel (1).channelBypassed.load());

    component->bypassAllButton.triggerClick();
    settleMessages (20);
    EXPECT_FALSE (component->isBypassAllActive());
    EXPECT_FALSE (channel (0).channelBypassed.load());
    // Channel 1 gets back the flag saved when Bypass All went on, undoing the change made by hand.
    EXPECT_TRUE (channel (1).channelBypassed.load()) << "its own flag from before Bypass All";
}

// Tap cases at fixed counter readings, each on a fresh component.
TEST_F (MainComponentTest, TapTempoCases)
{
    const struct
    {
        const char* what;
        std::vector<juce::uint32> taps;
        float bpm;
        const char* text;
    } cases[] = {
        { "four taps 500 ms apart", { 0, 500, 1000, 1500 }, 120.0f, "TAP\n120 BPM" },
        { "400 ms apart, then one 3.5 s later", { 0, 400, 800, 4300 }, 150.0f, "TAP\n150 BPM" },
        { "10 ms apart", { 0, 10, 20 }, 999.0f, "TAP\n999 BPM" },
        { "4 s apart never give a tempo", { 0, 4000, 8000 }, 120.0f, "TAP\n120 BPM" },
        { "across the counter's wrap", { 0xfffffc18u, 0xfffffe0cu, 0, 500 }, 120.0f, "TAP\n120 BPM" },
        { "across the sign bit", { 0x7ffffe0cu, 0x80000000u, 0x800001f4u }, 120.0f, "TAP\n120 BPM" },
    };
    for (const auto& c : cases)
    {
        // Each case starts at 120 BPM, so a case that gives no tempo is seen to leave it there.
        engine->rackEngine.tempoPlayHead.tempoBpm = 120.0f;
        // A new component for each case, so no tap history carries over from the previous case.
        ScriptedXrunsComponent fresh (*engine);
        for (auto t : c.taps)
        {
            // Each tap happens at an exact clock reading.
            clock.set (t);
            fresh.tapButton.triggerClick();
            // Lets the click the button posted run before the next tap.
            settleMessages (5);
        }
        // The intervals follow unsigned 32-bit subtraction: 0xfffffe0c to 0 and 0x7ffffe0c to
        // 0x80000000 are each 500 ms, so 60000 / 500 = 120 BPM. Taps 10 ms apart would give 6000
        // BPM, which shows as 999.
        EXPECT_FLOAT_EQ (engine->rackEngine.tempoPlayHead.tempoBpm.load(), c.bpm) << c.what;
        EXPECT_EQ (fresh.tapButton.getButtonText(), c.text) << c.what;
    }
}

TEST_F (MainComponentTest, LiveModeAsksFirstAndConfigComesBackAtOnce)
{
    EXPECT_EQ (component->modeButton.getButtonText(), " CONFIG ");
    component->modeButton.triggerClick();
    settleMessages (20);
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts.last().title, "Switch to Live Mode?");
    EXPECT_EQ (alerts.last().buttons, juce::StringArray ({ "Enter Live Mode", "Cancel" }));
    // Index 1 is Cancel, which leaves the engine in Config.
    alerts.answerLast (1); // Cancel
    EXPECT_FALSE (engine->performanceMode.isLive());

    component->modeButton.triggerClick();
    settleMessages (20);
    // Index 0 enters Live Mode. The button caption follows through the message loop, so the test
    // waits for it.
    alerts.answerLast (0); // Enter Live Mode
    ASSERT_TRUE (runMessagesUntil ([&] { return component->modeButton.getButtonText() == " LIVE "; }, 10.0));
    EXPECT_EQ (component->modeButton.findColour (juce::TextButton::buttonColourId), juce::Colour (0xff8b0000));

    component->modeButton.triggerClick();
    settleMessages (20);
    // Leaving Live Mode adds no question, so the count stays at the two questions asked.
    EXPECT_EQ (alerts.size(), 2) << "back to Config without a question";
    ASSERT_TRUE (runMessagesUntil ([&] { return component->modeButton.getButtonText() == " CONFIG "; }, 10.0));
}

// Plug-ins that Live Mode holds back as their loads land, from a session
// opened on stage or from loads still under way when the show began, are
// named together in one notice once every load has ended, and the question
// before Live Mode says that loads are under way.
TEST_F (MainComponentTest, PluginsHeldBackForConfigModeAreNamedInOneNoticeOnceTheLoadsEnd)
{
    // A test plugin is loaded into slot 0 of both channels, saved into a session, and reopened
    // below.
    const auto latency = describeTestPlugin ("ZQ Test Latency");
    engine->scanManager.getKnownPluginList().addType (latency);
    const auto folder = juce::File (TestHome::path()).getChildFile ("held-sessions");
    // A folder left from an earlier run would hold an old session, so it is deleted first.
    folder.deleteRecursively();
    auto& sessions = engine->sessionManager;
    ASSERT_TRUE (sessions.createSession ("Show", folder));
    addChannels ({ 1, 2 });
    for (int c = 0; c < 2; ++c)
        channel (c).loadPluginIntoSlot (0, latency, {}, false);
    ASSERT_TRUE (waitForLoads());
    // Channel 1's plugin being in place shows that both loads finished before the save.
    ASSERT_NE (processorIn (1, 0), nullptr);
    channel (0).setName ("Vox");
    channel (1).setName ("Keys");
    sessions.markDirty();
    // markDirty first, so saveSession has a change to write.
    ASSERT_TRUE (sessions.saveSession());
    const auto show = sessions.getCurrentFile();
    component->addToDesktop (0);
    component->setVisible (true);
    lastWindowActivityMs = 0;
    ASSERT_TRUE (runMessagesUntil ([&] { return component->isShowing(); }, 10.0));

    // Collects the messages of every alert with this title, so a stray second notice shows up in
    // the count.
    const auto noticesOfHeldPlugins = [&] {
        std::vector<juce::String> messages;
        for (int i = 0; i < alerts.size(); ++i)
            if (alerts[i].title == "Plugins wait for Config Mode")
                messages.push_back (alerts[i].message);
        return messages;
    };
    const struct
    {
        const char* when;
        bool liveBeforeOpening;
    } cases[] = { { "a session opened in Live Mode", true }, { "loads under way when Live Mode began", false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.when);
        // Each case starts in Config Mode with no loads under way, the previous case's notices
        // told, and the alert list empty.
        engine->performanceMode.setMode (PerformanceMode::Config);
        ASSERT_TRUE (waitForLoads());
        settleMessages (50);
        component->timerCallback();
        alerts.clear();

        // In the first case the session opens with Live Mode already on, so the loads land in Live
        // Mode.
        if (c.liveBeforeOpening)
            engine->performanceMode.setMode (PerformanceMode::Live);
        ASSERT_TRUE (sessions.openSession (show));
        if (! c.liveBeforeOpening)
        {
            // Asked and answered before any load can land.
            ASSERT_EQ (engine->rackEngine.pendingLoadCount.load(), 2) << "the loads are under way";
            component->toggleLiveMode();
            ASSERT_EQ (alerts.size(), 1);
            EXPECT_EQ (alerts.last().title, "Switch to Live Mode?");
            // The question counts the loads under way.
            EXPECT_TRUE (alerts.last().message.contains ("Plugins still loading: 2.")) << alerts.last().message;
            ASSERT_TRUE (alerts.answerLast (0)); // "Enter Live Mode"
            ASSERT_TRUE (engine->performanceMode.isLive());
            // A tick while the loads are pending must tell nothing yet.
            component->timerCallback();
            EXPECT_TRUE (noticesOfHeldPlugins().empty()) << "nothing is told while loads are under way";
        }

        ASSERT_TRUE (waitForLoads());
        // Enough message-loop time for every landing load to register that it was held back.
        settleMessages (300);
        component->timerCallback();
        // Two ticks, and still only one notice, so a second tick does not repeat it.
        component->timerCallback();
        const auto notices = noticesOfHeldPlugins();
        ASSERT_EQ (notices.size(), 1u) << "one notice for the whole lot";
        // The two channels may be listed in either order.
        EXPECT_TRUE (notices[0].contains ("\n  - Vox: ZQ Test Latency\n  - Keys: ZQ Test Latency")
                     || notices[0].contains ("\n  - Keys: ZQ Test Latency\n  - Vox: ZQ Test Latency"))
            << notices[0];
        for (int ch = 0; ch < 2; ++ch)
        {
            // Held back: no processor in the slot, and the slot flagged to wait for Config Mode.
            EXPECT_EQ (processorIn (ch, 0), nullptr);
            EXPECT_TRUE (channel (ch).slots[0].heldForConfigMode);
        }
    }
    // Leaves Config Mode set for the fixture's teardown.
    engine->performanceMode.setMode (PerformanceMode::Config);
}

// What refuses a change in Live Mode tells the user the way out that
// works: the caption the toolbar's mode button shows, one click on which
// brings Config Mode back.
TEST_F (MainComponentTest, TheLockedNoticeNamesTheButtonThatLeavesLiveMode)
{
    engine->performanceMode.setMode (PerformanceMode::Live);
    ASSERT_TRUE (runMessagesUntil ([&] { return component->modeButton.getButtonText() == " LIVE "; }, 10.0));

    PerformanceMode::showLockedAlert ("MIDI Learn");
    ASSERT_EQ (alerts.size(), 1);
    // The way out is the text after the notice's first blank line.
    const auto way = alerts.last().message.fromFirstOccurrenceOf ("\n\n", false, false);
    // Matched against the button's caption with its padding spaces trimmed, so the notice names
    // exactly what the user sees.
    EXPECT_TRUE (way.contains (component->modeButton.getButtonText().trim())) << way;
    // The notice does not point to Settings.
    EXPECT_FALSE (way.contains ("Settings")) << way;

    component->modeButton.triggerClick();
    EXPECT_TRUE (runMessagesUntil ([&] { return ! engine->performanceMode.isLive(); }, 10.0));
    // Leaving Live Mode asks nothing, so the one alert is still the notice.
    EXPECT_EQ (alerts.size(), 1) << "no question on the way back";
}

// The items a text lists, in order: its "- " lines.
juce::StringArray listedItems (const juce::String& text)
{
    // Only lines whose text starts with "- " once leading spaces are trimmed count as items; each
    // is kept trimmed, in order.
    juce::StringArray items;
    for (const auto& line : juce::StringArray::fromLines (text))
        if (line.trimStart().startsWith ("- "))
            items.add (line.trim());
    return items;
}

// The toolbar's question, the Performance page's question and the page's
// description in either mode list the same locks in the same words.
TEST_F (MainComponentTest, EveryLiveModeTextListsTheSameLocks)
{
    component->modeButton.triggerClick();
    settleMessages (20);
    ASSERT_EQ (alerts.size(), 1);
    const auto fromToolbar = listedItems (alerts.last().message);
    alerts.answerLast (1); // Cancel
    ASSERT_GT (fromToolbar.size(), 0);

    PerformanceModePanel panel (engine->performanceMode);
    const auto configPage = listedItems (panel.descriptionLabel.getText());
    // The toggle is set without notification and the page's click handler is called directly, as a
    // click on the button would do.
    panel.liveButton.setToggleState (true, juce::dontSendNotification);
    panel.liveModeButtonClicked();
    ASSERT_EQ (alerts.size(), 2);
    const auto fromPage = listedItems (alerts.last().message);
    alerts.answerLast (0); // Enter Live Mode
    // The page's description changes to its Live text asynchronously; the test waits for the
    // "[LIVE]" prefix.
    ASSERT_TRUE (runMessagesUntil ([&] { return panel.descriptionLabel.getText().startsWith ("[LIVE]"); }, 10.0));
    const auto livePage = listedItems (panel.descriptionLabel.getText());

    // All four lists must match item for item and in order: the toolbar's question, the page's
    // question, and the page in each mode.
    EXPECT_EQ (fromPage, fromToolbar);
    EXPECT_EQ (configPage, fromToolbar);
    EXPECT_EQ (livePage, fromToolbar);
}

TEST_F (MainComponentTest, AnswerAfterTheComponentWentDoesNothing)
{
    component->modeButton.triggerClick();
    settleMessages (20);
    // The question is still open when the component is destroyed.
    component.reset();
    // Index 0 would enter Live Mode, but with the component gone the answer must change nothing.
    alerts.answerLast (0);
    EXPECT_FALSE (engine->performanceMode.isLive());
}

//==============================================================================
// Snapshot stepping.

class SnapshotSteppingTest : public MainComponentTest
{
protected:
    void SetUp() override
    {
        MainComponentTest::SetUp();
        if (IsSkipped())
            return;
        // Two channels and three snapshots, A, B and C, at indices 0 to 2.
        addChannels ({ 1, 1 });
        for (const char* name : { "A", "B", "C" })
            engine->snapshotManager.captureSnapshot (name);
    }

    void makeNoneCurrent()
    {
        // The current index is changed through the manager's own XML round trip, since this test
        // has no direct setter.
        auto xml = engine->snapshotManager.createXml();
        xml->setAttribute ("currentIndex", -1);
        ASSERT_TRUE (engine->snapshotManager.restoreFromXml (*xml));
        ASSERT_EQ (engine->snapshotManager.getCurrentIndex(), -1);
    }

    int current() const { return engine->snapshotManager.getCurrentIndex(); }

    // Calls keyPressed directly. The return value says whether the component handled the key,
    // which is what lets other keys pass on.
    bool press (const juce::KeyPress& key) { return component->keyPressed (key, component.get()); }

    const juce::KeyPress space { juce::KeyPress::spaceKey };
    // The character ' ' is given as well as the key code, as a real shift-space arrives.
    const juce::KeyPress shiftSpace { juce::KeyPress::spaceKey, juce::ModifierKeys::shiftModifier, ' ' };
};

TEST_F (SnapshotSteppingTest, SpaceStepsForwardAndShiftSpaceBackWithWrap)
{
    // Trace: no snapshot, then Space gives 0, Space gives 1, Shift+Space gives 0, Shift+Space
    // wraps to 2, and Space wraps to 0.
    makeNoneCurrent();
    EXPECT_TRUE (press (space));
    EXPECT_EQ (current(), 0);
    EXPECT_TRUE (press (space));
    EXPECT_TRUE (press (shiftSpace));
    EXPECT_EQ (current(), 0);
    EXPECT_TRUE (press (shiftSpace));
    EXPECT_EQ (current(), 2) << "back from the first wraps to the last";
    EXPECT_TRUE (press (space));
    EXPECT_EQ (current(), 0) << "on from the last wraps to the first";
}

// From no current snapshot, "previous" must mean the last one, not the one
// before it.
TEST_F (SnapshotSteppingTest, PreviousFromNoCurrentSnapshotRecallsTheLast)
{
    makeNoneCurrent();
    // Stepping back from no current snapshot lands on the last one.
    EXPECT_TRUE (press (shiftSpace));
    EXPECT_EQ (current(), 2);

    makeNoneCurrent();
    // The learned-MIDI action follows the same rule as the key.
    component->performMidiAction ("snapshotPrev");
    EXPECT_EQ (current(), 2);
}

TEST_F (SnapshotSteppingTest, CtrlOrAltSpaceAndOtherKeysAreNotHandled)
{
    const int before = current();
    // Space with Ctrl or Alt, with or without Shift, is left for other handlers, and the current
    // snapshot does not move.
    EXPECT_FALSE (press (juce::KeyPress (juce::KeyPress::spaceKey, juce::ModifierKeys::ctrlModifier, ' ')));
    EXPECT_FALSE (press (juce::KeyPress (juce::KeyPress::spaceKey, juce::ModifierKeys::altModifier, ' ')));
    EXPECT_FALSE (press (juce::KeyPress (juce::KeyPress::spaceKey,
                                         juce::ModifierKeys::altModifier | juce::ModifierKeys::shiftModifier, ' ')));
    EXPECT_FALSE (press (juce::KeyPress ('a')));
    EXPECT_EQ (current(), before);

    engine->snapshotManager.clearSnapshots();
    // With no snapshots there is nothing to step to, so Space is not taken.
    EXPECT_FALSE (press (space)) << "without snapshots Space passes on";
}

//==============================================================================
// Learned MIDI actions, injected through the learn manager's handler on a
// thread of its own, as the MIDI input thread would.

class MidiActionTest : public MainComponentTest
{
protected:
    // Learns action on controller cc (channel 1) the way the learn dialog does.
    void learn (const juce::String& action, int cc)
    {
        // startLearning puts the manager into learn mode, and the next controller message is taken
        // as the binding for the action.
        auto& midi = engine->midiLearnManager;
        midi.startLearning (action, -1);
        midi.handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (1, cc, 127));
        // Learning has ended, which shows that the message was taken as the binding.
        ASSERT_FALSE (midi.isLearning());
    }

    // Sends controller cc from another thread and lets the posted action run.
    void sendFromMidiThread (int cc)
    {
        auto& midi = engine->midiLearnManager;
        // Sent from a second thread, as a MIDI input would send it. Joined before the test carries
        // on, so the action has been posted.
        std::thread input ([&] { midi.handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (1, cc, 100)); });
        input.join();
        // The posted action runs on the message thread, which settleMessages pumps.
        settleMessages (50);
    }
};

TEST_F (MidiActionTest, EveryActionRunsFromLearnedMidi)
{
    addChannels ({ 1, 1, 2 });
    engine->snapshotManager.captureSnapshot ("A");
    engine->snapshotManager.captureSnapshot ("B");
    auto& rack = engine->rackEngine;

    const struct
    {
        const char* action;
        // Each check runs after the previous cases, so the cases depend on their order: the second
        // bypassAll and muteAll entries each undo the first one.
        std::function<bool()> happened;
    } cases[] = {
        { "bypassAll", [&] { return component->isBypassAllActive() && channel (0).channelBypassed.load(); } },
        { "bypassAll:5", [&] { return ! component->isBypassAllActive() && ! channel (0).channelBypassed.load(); } },
        { "muteAll", [&] { return component->isMuteAllActive() && channel (2).muted && rack.muteEnabled.load(); } },
        { "muteAll", [&] { return ! component->isMuteAllActive() && ! channel (2).muted && ! rack.muteEnabled.load(); } },
        { "muteEnable", [&] { return rack.muteEnabled.load() && component->muteEnableButton.getToggleState(); } },
        { "channelMute:1", [&] { return channel (1).muted && ! channel (0).muted; } },
        { "channelBypass:2", [&] { return channel (2).channelBypassed.load() && ! channel (1).channelBypassed.load(); } },
        { "snapshotNext", [&] { return engine->snapshotManager.getCurrentIndex() == 0; } },
        { "snapshotPrev", [&] { return engine->snapshotManager.getCurrentIndex() == 1; } },
    };

    // Each case learns its own controller, starting at 20, so no learned binding takes over
    // another's.
    int cc = 20;
    for (const auto& c : cases)
    {
        learn (c.action, cc);
        sendFromMidiThread (cc);
        EXPECT_TRUE (runMessagesUntil (c.happened, 5.0)) << c.action;
        ++cc;
    }

    // Tap tempo: two taps 500 ms apart on the component's clock.
    learn ("tapTempo", cc);
    sendFromMidiThread (cc);
    // Only the fake clock moves between the two taps. 500 ms gives 60000 / 500 = 120 BPM.
    clock.advance (500);
    sendFromMidiThread (cc);
    EXPECT_TRUE (runMessagesUntil ([&] { return component->tapButton.getButtonText() == "TAP\n120 BPM"; }, 5.0));
}

// The index comes from the settings file: out of range, or too large for an
// int (which the C library's reading wraps onto channel 0), does nothing.
TEST_F (MidiActionTest, ChannelActionsOutOfRangeDoNothing)
{
    // Two channels, so only indices 0 and 1 are valid.
    addChannels ({ 1, 1 });
    // These cover an action with no index, indices past the end or negative, values past 32 bits,
    // one past 64 bits, and an unknown action name. None of them may change a channel.
    for (const char* action : { "channelMute", "channelMute:2", "channelMute:-1", "channelMute:4294967296",
                                "channelBypass:4294967297", "channelBypass:99999999999999999999", "unknownAction:0" })
        component->performMidiAction (action);
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_FALSE (channel (i).muted) << i;
        EXPECT_FALSE (channel (i).channelBypassed.load()) << i;
    }

    // A text with no digits reads as index 0, so channel 0 is muted.
    component->performMidiAction ("channelMute:x");
    EXPECT_TRUE (channel (0).muted) << "a text without digits reads as the first channel";
}

TEST_F (MidiActionTest, ActionsAfterTheComponentWentDoNothing)
{
    addChannels ({ 1 });
    // Learned while the component is alive; the controller arrives after it is destroyed.
    learn ("channelMute:0", 30);
    component.reset();
    sendFromMidiThread (30);
    // The action posted after the component has gone must not run.
    EXPECT_FALSE (channel (0).muted);
}

//==============================================================================
// Session label.

TEST_F (MainComponentTest, SessionLabelTranslatesOnlyThePlaceholder)
{
    // The placeholder is translated when the component is built, so the component is rebuilt after
    // the mappings are installed.
    component.reset();
    juce::LocalisedStrings::setCurrentMappings (
        new juce::LocalisedStrings ("language: Test\n\"Untitled\" = \"Sin titulo\"\n", false));
    component = std::make_unique<ScriptedXrunsComponent> (*engine);
    EXPECT_EQ (component->sessionLabel.getText(), "| Sin titulo");

    // A session the user named "Untitled" keeps its own name.
    const auto folder = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Sessions");
    ASSERT_TRUE (engine->sessionManager.createSession ("Untitled", folder));
    // Only the placeholder is translated; a session really named "Untitled" is shown as it is.
    ASSERT_TRUE (runMessagesUntil ([&] { return component->sessionLabel.getText() == "| Untitled"; }, 10.0))
        << component->sessionLabel.getText();

    engine->sessionManager.markDirty();
    EXPECT_TRUE (runMessagesUntil ([&] { return component->sessionLabel.getText() == "| Untitled *"; }, 10.0));
    // Cleared, so that later tests see untranslated text.
    juce::LocalisedStrings::setCurrentMappings (nullptr);
}

//==============================================================================
// Hooks for the later parts of the window: nothing pretends to work.

TEST_F (MainComponentTest, ControlsOfLaterPartsStayInactiveUntilTheirHooksAreSet)
{
    EXPECT_TRUE (component->settingsButton.isEnabled()) << "the settings window exists";
    // An empty hook disables the settings button the next time the window settings are applied.
    component->openSettingsWindowHook = {};
    component->applyWindowSettings();
    EXPECT_FALSE (component->settingsButton.isEnabled());
    int opened = 0;
    // A set hook enables the button, and a click reaches it once.
    component->openSettingsWindowHook = [&] { ++opened; };
    component->applyWindowSettings();
    EXPECT_TRUE (component->settingsButton.isEnabled());
    component->settingsButton.triggerClick();
    settleMessages (20);
    EXPECT_EQ (opened, 1);

    int rebuilt = 0;
    // The hook reports nine columns, one more than a block holds, which makes the block bar
    // appear.
    component->rebuildChannelColumnsHook = [&] { ++rebuilt; return 9; };
    // A session change triggers the rebuild, and so the hook, through the message loop.
    engine->sessionManager.markDirty(); // every session change rebuilds the columns
    ASSERT_TRUE (runMessagesUntil ([&] { return rebuilt > 0; }, 10.0));
    EXPECT_TRUE (component->getBlockBar().isVisible()) << "more than eight columns show the block bar";
    // 749 - 36 = 713: the block bar sits directly on the snapshot bar.
    EXPECT_EQ (component->getBlockBar().getBounds(), Bounds (0, 713, 1400, 36)) << "above the snapshot bar";
    // The rack ends at 52 + 657 = 709, 4 px above the block bar, and loses the 36 px the bar
    // takes.
    EXPECT_EQ (component->getRackArea().getBounds(), Bounds (4, 52, 1376, 657));

    std::vector<std::pair<juce::uint32, bool>> closed;
    component->closeEditorWindowsForNodeHook = [&] (juce::AudioProcessorGraph::NodeID node, bool quarantined)
    { closed.emplace_back (node.uid, quarantined); };
    // The component installs this engine callback when it is built.
    ASSERT_TRUE (engine->rackEngine.onPluginNodeRemoved);
    engine->rackEngine.onPluginNodeRemoved (juce::AudioProcessorGraph::NodeID { 7 }, false);
    engine->rackEngine.onPluginNodeRemoved (juce::AudioProcessorGraph::NodeID { 8 }, true);
    // The node id and the quarantine flag reach the hook unchanged, in the order the engine
    // reported them.
    EXPECT_EQ (closed, (std::vector<std::pair<juce::uint32, bool>> { { 7, false }, { 8, true } }))
        << "a quarantined plug-in is named as such";

    component.reset();
    // Destroying the component removes its callback, so the engine no longer calls into it.
    EXPECT_FALSE (engine->rackEngine.onPluginNodeRemoved) << "the destructor clears the engine's callback";
}
} // namespace
} // namespace zq::test
