// The channel column against a rack channel and a made-up audio interface:
// its geometry and texts, the routing pickers, BYPASS and MUTE, the meters
// and the latency label following the engine, and the column as a drop
// target of the two column drags.

#include "../engine/RackTestSupport.h"

#include "services/Clock.h"
#include "services/WindowActivity.h"
#include "ui/widgets/ZQLookAndFeel.h"
#include "harness/FakeAudioDevice.h"
#include "ui/rack/RackChannelComponent.h"
#include "ui/rack/PluginWindowList.h"
#include "ui/rack/SlotComponent.h"
#include "uiharness/Screenshots.h"
#include "uiharness/UiTest.h"
#include "uiharness/XInput.h"

namespace zq::test
{
namespace
{
using Bounds = juce::Rectangle<int>;

// Fixture with a rack of two channels built in SetUp: channel 0 is mono and channel 1 is stereo.
// Each column is owned by a unique_ptr in `columns`, so a test can destroy one while others stay.
class ChannelColumnTest : public RackFixture
{
protected:
    void SetUp() override
    {
        // The look and feel is set as the default before any column exists, so every child picks
        // it up. TearDown clears the default again because `lookAndFeel` is destroyed with the
        // fixture.
        juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
        // `lastWindowActivityMs` is shared state that the tick reads. With 0 no window counts as
        // moving, so a direct `timerCallback` does its work.
        lastWindowActivityMs = 0;
        makeEngine (8, 8);
        engine->addChannel (1);
        engine->addChannel (2);
    }

    void TearDown() override
    {
        // The columns go first, while the device manager and the look and feel they were built
        // against still exist.
        columns.clear();
        devices.closeAudioDevice();
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    // Opens the made-up interface with the driver's current settings.
    void openDevice()
    {
        // The fake device types have to be registered with the manager before the type can be
        // chosen by `FakeDeviceTypes::typeName`.
        types.addDeviceTypes (devices);
        devices.setCurrentAudioDeviceType (FakeDeviceTypes::typeName, true);
        // `initialise` returns an empty string on success. The channel counts come from `driver`,
        // so a test changes `driver` fields before calling this. An ASSERT here only leaves this
        // helper, not the test.
        ASSERT_EQ (devices.initialise (driver.numInputs, driver.numOutputs, nullptr, false), "");
        ASSERT_NE (devices.getCurrentAudioDevice(), nullptr);
    }

    RackChannelComponent& makeColumn (int channelIndex)
    {
        columns.push_back (
            std::make_unique<RackChannelComponent> (channel (channelIndex), nullptr, windows, devices));
        // The reference stays valid while more columns are pushed, because the vector moves the
        // unique_ptrs and not the columns themselves.
        return *columns.back();
    }

    // A column on screen, so that its tick does its work.
    RackChannelComponent& showColumn (int channelIndex)
    {
        auto& column = makeColumn (channelIndex);
        EXPECT_TRUE (showAndFocus (column));
        return column;
    }

    // Declared first so it is destroyed last, after every component that may still point at it.
    ZQLookAndFeel lookAndFeel;
    PluginWindowList windows;
    FakeDriver driver;
    // `types` is built from `driver`, which works only because `driver` is declared, and so
    // constructed, before it.
    FakeDeviceTypes types { driver };
    juce::AudioDeviceManager devices;
    std::vector<std::unique_ptr<RackChannelComponent>> columns;
};

//==============================================================================
// Geometry and texts.

TEST_F (ChannelColumnTest, ChildrenSitWhereTheyBelongAtTheDefaultSize)
{
    openDevice();
    for (int index : { 0, 1 })
    {
        auto& column = makeColumn (index);
        EXPECT_EQ (column.getBounds(), Bounds (0, 0, 150, 641));
        // The layout stacks rows with 3 px gaps. The grip spans y 10 to 32 and the name starts at
        // 35. BYPASS and MUTE are 69 px each with a 3 px gap (4+69+3 = 76). A meter sits directly
        // under its picker (99+26 = 125). Slots are 80 px apart plus 3, so 233+83 = 316. The last
        // slot gets what is left of 641 minus a 4 px bottom margin: 565+72 = 637.
        const std::vector<std::pair<const char*, std::pair<juce::Component*, Bounds>>> table {
            { "grip", { &column.grip, { 4, 10, 104, 22 } } },
            { "delete", { &column.deleteButton, { 111, 10, 35, 22 } } },
            { "name", { &column.nameLabel, { 4, 35, 142, 28 } } },
            { "bypass", { &column.bypassButton, { 4, 66, 69, 30 } } },
            { "mute", { &column.muteButton, { 76, 66, 69, 30 } } },
            { "input picker", { &column.inputPicker, { 4, 99, 142, 26 } } },
            { "input meter", { &column.inputMeter, { 4, 125, 142, 10 } } },
            { "output picker", { &column.outputPicker, { 4, 138, 142, 26 } } },
            { "output meter", { &column.outputMeter, { 4, 164, 142, 10 } } },
            { "latency", { &column.latencyLabel, { 4, 177, 142, 28 } } },
            { "inserts", { &column.insertsLabel, { 4, 208, 142, 22 } } },
            { "slot 0", { &column.getSlot (0), { 4, 233, 142, 80 } } },
            { "slot 1", { &column.getSlot (1), { 4, 316, 142, 80 } } },
            { "slot 2", { &column.getSlot (2), { 4, 399, 142, 80 } } },
            { "slot 3", { &column.getSlot (3), { 4, 482, 142, 80 } } },
            { "slot 4", { &column.getSlot (4), { 4, 565, 142, 72 } } },
        };
        // The child's name and the channel index go into any failure message, so one broken row is
        // easy to spot.
        for (const auto& [name, placement] : table)
            EXPECT_EQ (placement.first->getBounds(), placement.second) << name << " of channel " << index;

        EXPECT_EQ (column.deleteButton.getButtonText(), "X");
        EXPECT_EQ (column.bypassButton.getButtonText(), "BYPASS");
        EXPECT_EQ (column.muteButton.getButtonText(), "MUTE");
        EXPECT_EQ (column.insertsLabel.getText(), "Inserts");
        EXPECT_EQ (column.latencyLabel.getText(), "0.00 ms") << "until the first tick";
        EXPECT_EQ (column.nameLabel.getText(), channel (index).getDisplayName());
        // The meter has one row per channel of the channel it shows: 1 for the mono channel, 2 for
        // the stereo one.
        EXPECT_EQ (column.inputMeter.numberOfChannels, index == 0 ? 1 : 2);
        EXPECT_EQ (column.outputMeter.numberOfChannels, index == 0 ? 1 : 2);
    }

    // Too short a column gives the last pieces less, down to nothing.
    auto& column = *columns.front();
    // With a height of 300, slot 0 keeps 300 − 4 − 233 = 63 px and every later slot gets 0.
    column.setSize (150, 300);
    EXPECT_EQ (column.getSlot (0).getBounds(), Bounds (4, 233, 142, 63));
    EXPECT_EQ (column.getSlot (1).getBounds().getHeight(), 0);
}

TEST_F (ChannelColumnTest, AnEditedNameGoesToTheChannelAsTyped)
{
    openDevice();
    auto& column = makeColumn (0);
    for (const juce::String typed : { "Kick In", "" })
    {
        // The synchronous notification runs the label's change handler before the check, so the
        // channel must already hold the text, the empty one included.
        column.nameLabel.setText (typed, juce::sendNotificationSync);
        EXPECT_EQ (channel (0).name, typed);
    }
    EXPECT_EQ (column.nameLabel.getText(), "") << "the label keeps the empty text";
}

// A channel the rack added without free inputs is named for having none;
// once the user routes it, that name would be wrong, so a name the rack gave
// follows the inputs. A name the user typed stays whatever is routed.
TEST_F (ChannelColumnTest, ANameTheRackGaveFollowsTheInputsUntilTheUserRenamesTheChannel)
{
    openDevice();
    auto& stereo = channel (1);
    // −1 is the "(none)" routing, so `automaticName` produces the no-IO form of the name.
    stereo.firstInputCh = -1;
    stereo.setName (RackChannelComponent::automaticName (stereo));
    ASSERT_EQ (stereo.name, "Channel (stereo, no IO)");
    auto& column = makeColumn (1);

    // Item 0 is "(none)" and item 1 is the pair 1-2, so item 2 is the pair 3-4. It sets the
    // 0-based first input 2 and renames the channel one-based as "3-4".
    column.inputPicker.setSelectedItemIndex (2, juce::sendNotificationSync);
    EXPECT_EQ (stereo.firstInputCh, 2);
    EXPECT_EQ (stereo.name, "Channel 3-4");
    EXPECT_EQ (column.nameLabel.getText(), "Channel 3-4");

    column.nameLabel.setText ("Vocals", juce::sendNotificationSync);
    // Item 1 (pair 1-2, first input 0) changes the routing but leaves the typed name untouched.
    column.inputPicker.setSelectedItemIndex (1, juce::sendNotificationSync);
    EXPECT_EQ (stereo.firstInputCh, 0);
    EXPECT_EQ (stereo.name, "Vocals");
    EXPECT_EQ (column.nameLabel.getText(), "Vocals");
}

//==============================================================================
// Routing pickers.

struct PickerCase
{
    const char* title;
    int channelIndex; // 0 mono, 1 stereo
    // Number of inputs the fake driver reports; set before the device is opened.
    int deviceInputs;
    // 0-based first input the channel holds before its column is built. −1 means none.
    int firstInput;
    const char* shown;
    // Picker item count, including the "(none)" item.
    int items;
    int chosenFirst; // what choosing the shown item sets
};

class ChannelPickerTest : public ChannelColumnTest, public ::testing::WithParamInterface<PickerCase>
{
};

TEST_P (ChannelPickerTest, ShowsThePairOrChannelTheChannelReads)
{
    const auto& c = GetParam();
    // Must be set before `openDevice`, which initialises the device with `driver.numInputs`.
    driver.numInputs = c.deviceInputs;
    openDevice();
    // Set before the column is built, so its constructor fills the picker from this routing.
    channel (c.channelIndex).firstInputCh = c.firstInput;
    auto& column = makeColumn (c.channelIndex);

    EXPECT_EQ (column.inputPicker.getText(), juce::String (c.shown));
    EXPECT_EQ (column.inputPicker.getNumItems(), c.items);
    EXPECT_TRUE (column.inputPicker.isEnabled());

    // Choosing another item and then the shown one again routes the channel.
    const int shownIndex = column.inputPicker.getSelectedItemIndex();
    // Selecting the item that is already selected sends no change notification in a JUCE ComboBox.
    // The test therefore selects a different item first, then the shown one again.
    column.inputPicker.setSelectedItemIndex (shownIndex == 0 ? 1 : 0, juce::sendNotificationSync);
    column.inputPicker.setSelectedItemIndex (shownIndex, juce::sendNotificationSync);
    EXPECT_EQ (channel (c.channelIndex).firstInputCh, c.chosenFirst);
}

// Worked cases. With 8 inputs a stereo channel gets "(none)" plus pairs 1-2, 3-4, 5-6 and 7-8 (5
// items). Odd first input 3 adds a "4-5" item (6 items) and choosing it keeps 3. With 7 inputs,
// input 7 has no partner: first input 6 shows as 5-6 and choosing it sets 4. A mono channel on
// input 12 of 8 shows the last input, and choosing it sets 7.
INSTANTIATE_TEST_SUITE_P (
    Cases, ChannelPickerTest,
    ::testing::Values (PickerCase { "StereoOnInput3", 1, 8, 2, "3-4: in3 / in4", 5, 2 },
                       PickerCase { "StereoOnInputs4And5", 1, 8, 3, "4-5: in4 / in5", 6, 3 },
                       PickerCase { "StereoOnLastOddInput", 1, 7, 6, "5-6: in5 / in6", 4, 4 },
                       PickerCase { "StereoOnThreeInputs", 1, 3, 0, "1-2: in1 / in2", 2, 0 },
                       PickerCase { "MonoBeyondTheDevice", 0, 8, 12, "8: in8", 9, 7 },
                       PickerCase { "MonoNone", 0, 8, -1, "(none)", 9, -1 }),
    [] (const auto& info) { return std::string (info.param.title); });

TEST_F (ChannelColumnTest, WithoutADeviceBothPickersSayNoDevice)
{
    auto& column = makeColumn (1);
    // No `openDevice` here, so the manager has no current device.
    for (auto* picker : { &column.inputPicker, &column.outputPicker })
    {
        EXPECT_FALSE (picker->isEnabled());
        EXPECT_EQ (picker->getNumItems(), 1);
        EXPECT_EQ (picker->getItemText (0), "(no device)");
        EXPECT_EQ (picker->getSelectedItemIndex(), -1);
    }
    // Nothing is selected (index −1), so `getText` is empty and the ComboBox draws the placeholder
    // text instead.
    EXPECT_EQ (column.inputPicker.getText(), "");
    EXPECT_EQ (column.inputPicker.getTextWhenNothingSelected(), "Input");
    EXPECT_EQ (column.outputPicker.getTextWhenNothingSelected(), "Output");
}

//==============================================================================
// Buttons, meters and the latency label on the 41 ms tick.

TEST_F (ChannelColumnTest, MuteWorksOnlyUnderMuteEnableAndBothButtonsFollowTheChannel)
{
    openDevice();
    auto& column = showColumn (0);
    auto& shown = channel (0);

    EXPECT_FALSE (column.muteButton.isEnabled()) << "Mute Enable starts off";
    // `triggerClick` is asynchronous in JUCE, hence the message pumping. A click on the disabled
    // button has no effect.
    column.muteButton.triggerClick();
    pumpMessages (20);
    EXPECT_FALSE (shown.muted);

    engine->setMuteEnabled (true);
    // Calling the tick directly stands in for waiting out the timer. It reads Mute Enable from the
    // engine and enables the button.
    column.timerCallback();
    ASSERT_TRUE (column.muteButton.isEnabled());
    column.muteButton.triggerClick();
    pumpMessages (20);
    EXPECT_TRUE (shown.muted);
    // The click reaches the audio side too: the graph's mute processor carries the flag.
    EXPECT_TRUE (shown.graph->getMuteProcessor()->muted);

    // Turning Mute Enable off disables the button but keeps showing the flag.
    engine->setMuteEnabled (false);
    column.timerCallback();
    EXPECT_FALSE (column.muteButton.isEnabled());
    EXPECT_TRUE (column.muteButton.getToggleState());

    // BYPASS needs a second tap; a change made elsewhere shows on the next tick.
    column.bypassButton.triggerClick();
    pumpMessages (20);
    EXPECT_FALSE (shown.channelBypassed.load()) << "one tap only arms";
    column.bypassButton.triggerClick();
    pumpMessages (20);
    EXPECT_TRUE (shown.channelBypassed.load());

    // These setters change the channel behind the column's back. Only the following tick brings
    // the buttons in line.
    shown.setChannelBypassed (false);
    shown.setMuted (false);
    column.timerCallback();
    EXPECT_FALSE (column.bypassButton.getState());
    EXPECT_FALSE (column.muteButton.getToggleState());
}

TEST_F (ChannelColumnTest, MetersFollowTheMeterProcessorsAndHoldTheirPeaks)
{
    openDevice();
    auto& mono = showColumn (0);
    auto& stereo = showColumn (1);
    auto* monoIn = channel (0).graph->getInputMeter();
    auto* stereoOut = channel (1).graph->getOutputMeter();

    // The test writes the meter processors' peaks directly, and the tick copies them into the
    // meter rows.
    monoIn->peak[0] = 0.5f;
    stereoOut->peak[0] = 0.25f;
    stereoOut->peak[1] = 1.0f;
    mono.timerCallback();
    stereo.timerCallback();
    EXPECT_FLOAT_EQ (mono.inputMeter.getRow (0).level, 0.5f);
    EXPECT_FLOAT_EQ (stereo.outputMeter.getRow (0).level, 0.25f);
    EXPECT_FLOAT_EQ (stereo.outputMeter.getRow (1).level, 1.0f);

    monoIn->peak[0] = 0.0f;
    mono.timerCallback();
    EXPECT_FLOAT_EQ (mono.inputMeter.getRow (0).level, 0.0f);
    // The level follows the processor at once, while the held peak decays by `holdDecayPerTick`
    // per tick: after one tick 0.5 × holdDecayPerTick.
    EXPECT_FLOAT_EQ (mono.inputMeter.getRow (0).peak, 0.5f * PeakMeter::holdDecayPerTick);

    // "(none)" switches that side's meter off; a hidden column switches both.
    mono.outputPicker.setSelectedItemIndex (0, juce::sendNotificationSync);
    EXPECT_EQ (channel (0).firstOutputCh, -1);
    mono.timerCallback();
    EXPECT_TRUE (monoIn->active.load());
    EXPECT_FALSE (channel (0).graph->getOutputMeter()->active.load());
    mono.setVisible (false);
    // A hidden column's tick still runs far enough to switch its input meter off as well.
    mono.timerCallback();
    EXPECT_FALSE (monoIn->active.load());
}

TEST_F (ChannelColumnTest, LatencyLabelAddsUpTheChannelAndTheDevice)
{
    // The expected texts imply 48 samples per ms (48 kHz): 48 samples in gives 1.00 ms, 96 out
    // gives 2.00 ms, 3.00 ms in total.
    driver.inputLatency = 48;
    driver.outputLatency = 96;
    openDevice();
    auto& column = showColumn (1);
    column.timerCallback();
    EXPECT_EQ (column.latencyLabel.getText(), "3.00 ms");
    EXPECT_EQ (column.latencyLabel.getTooltip(), "Total 3.00 ms = In 1.00 ms + Plugins 0.00 ms + Out 2.00 ms");

    // The latency plug-in adds 1.33 ms, which makes 1 + 1.33 + 2 = 4.33 ms.
    ASSERT_TRUE (insertTestPlugin (*engine, 1, 2, "ZQ Test Latency"));
    ASSERT_TRUE (insertTestPlugin (*engine, 1, 4, "ZQ Test Gain"));
    channel (1).graph->slotLoadPercent[2] = 10.4f;
    channel (1).graph->slotPeakLoadPercent[2] = 60.0f;
    channel (1).graph->slotLoadPercent[4] = 2.2f;
    channel (1).graph->slotPeakLoadPercent[4] = 44.5f;
    column.timerCallback();
    // CPU figures are summed over the active slots and rounded: average 10.4 + 2.2 = 12.6 → 13 %,
    // peak 60 + 44.5 = 104.5 → 105 %.
    EXPECT_EQ (column.latencyLabel.getText(), "4.33 ms   13 %   pk 105 %");
    EXPECT_EQ (column.latencyLabel.getTooltip(),
               "Total 4.33 ms = In 1.00 ms + Plugins 1.33 ms + Out 2.00 ms\n"
               "Channel CPU: 13 % avg, 105 % peak  (2 active slot(s))");

    // A label that would not change is left alone.
    column.latencyLabel.setText ("kept", juce::dontSendNotification);
    column.timerCallback();
    EXPECT_EQ (column.latencyLabel.getText(), "kept");

    // A reserve shows as its own part.
    channel (1).graph->paddingDelay = 48;
    column.timerCallback();
    EXPECT_EQ (column.latencyLabel.getTooltip().upToFirstOccurrenceOf ("\n", false, false),
               "Total 5.33 ms = In 1.00 ms + Plugins 1.33 ms + Reserve 1.00 ms + Out 2.00 ms");
}

TEST_F (ChannelColumnTest, TheTickWaitsWhileAWindowMoves)
{
    openDevice();
    Clock::Fake clock;
    // The fake clock sets the time the tick reads as 10000 ms.
    clock.set (10000);
    auto& column = showColumn (0);
    channel (0).graph->getInputMeter()->peak[0] = 0.5f;
    // Window activity 100 ms ago makes the tick skip its work: the meter stays at 0 and the label
    // at its initial text.
    lastWindowActivityMs = 9900;
    column.timerCallback();
    EXPECT_FLOAT_EQ (column.inputMeter.getRow (0).level, 0.0f);
    EXPECT_EQ (column.latencyLabel.getText(), "0.00 ms");
    // At 250 ms after the activity the tick runs again. It copies the peak and asks the engine for
    // slot timing, stamped with the current time.
    clock.set (10150);
    column.timerCallback();
    EXPECT_FLOAT_EQ (column.inputMeter.getRow (0).level, 0.5f);
    EXPECT_EQ (engine->slotTimingRequestMs.load(), 10150u);
    // Global state: reset so later tests start with no moving window.
    lastWindowActivityMs = 0;
}

//==============================================================================
// The column as a drop target.

TEST_F (ChannelColumnTest, TakesOnlyColumnDragsOfOtherColumns)
{
    openDevice();
    auto& target = makeColumn (0);
    auto& source = makeColumn (1);
    juce::Component stranger;

    struct DropCase
    {
        const char* description;
        juce::Component* source;
        juce::Point<int> at;
        const char* heard; // "" for nothing
    };
    // The column is 150 px wide. Up to x 75 a reorder lands before the target and from 76 after
    // it. A copy drag is accepted anywhere. The column is refused as a target of its own drag, as
    // is a slot drag or a source that is not a column.
    const DropCase cases[] {
        { "zq-chan-reorder", &source, { 20, 300 }, "reorder before" },
        { "zq-chan-reorder", &source, { 76, 300 }, "reorder after" },
        { "zq-chan-reorder", &source, { 75, 300 }, "reorder before" },
        { "zq-chan-copy", &source, { 120, 300 }, "copy" },
        { "zq-chan-reorder", &target, { 20, 300 }, "" },
        { "zq-slot", &source, { 20, 300 }, "" },
        { "zq-chan-copy", &stranger, { 20, 300 }, "" },
    };

    for (const auto& c : cases)
    {
        // The callbacks are set again on each pass so that they capture this pass's `heard` by
        // reference.
        juce::String heard;
        target.onReorderDrop = [&] (RackChannelComponent& from, bool after)
        {
            EXPECT_EQ (&from, &source);
            heard = after ? "reorder after" : "reorder before";
        };
        target.onCopyInsertsDrop = [&] (RackChannelComponent& from)
        {
            EXPECT_EQ (&from, &source);
            heard = "copy";
        };
        // `dropOnto` is expected to report acceptance, which must match whether a callback fired.
        const bool dropped = dropOnto (target, c.description, c.source, c.at);
        EXPECT_EQ (dropped, juce::String (c.heard).isNotEmpty()) << c.description << " at " << c.at.x;
        EXPECT_EQ (heard, juce::String (c.heard)) << c.description << " at " << c.at.x;
        // After each drop, accepted or not, no hover mark may remain.
        EXPECT_FALSE (target.isDragHovering());
    }

    // Without callbacks a drop does nothing.
    target.onReorderDrop = {};
    target.onCopyInsertsDrop = {};
    // The drop is still accepted even though both callbacks are empty.
    EXPECT_TRUE (dropOnto (target, "zq-chan-copy", &source, { 10, 10 }));
}

TEST_F (ChannelColumnTest, HoverMarksFollowTheDragAndADropCallbackMayDeleteTheColumn)
{
    openDevice();
    auto& target = makeColumn (0);
    auto& source = makeColumn (1);
    juce::DragAndDropTarget::SourceDetails reorderLeft ("zq-chan-reorder", &source, { 10, 100 });
    juce::DragAndDropTarget::SourceDetails reorderRight ("zq-chan-reorder", &source, { 140, 100 });
    juce::DragAndDropTarget::SourceDetails copy ("zq-chan-copy", &source, { 140, 100 });

    // At x 10 of 150 the reorder hover is set for "before". Moving to x 140 flips it to "after".
    target.itemDragEnter (reorderLeft);
    EXPECT_TRUE (target.isDragHovering() && target.isReorderHovering() && ! target.isInsertAfter());
    target.itemDragMove (reorderRight);
    EXPECT_TRUE (target.isInsertAfter());
    // For an "after" reorder the marker is drawn only at the right edge (x 148), not at the left
    // edge (x 1).
    auto image = target.createComponentSnapshot (target.getLocalBounds());
    EXPECT_EQ (image.getPixelAt (148, 300), juce::Colour (RackChannelComponent::dropMarkerColour));
    EXPECT_NE (image.getPixelAt (1, 300), juce::Colour (RackChannelComponent::dropMarkerColour));
    target.itemDragExit (reorderRight);
    EXPECT_FALSE (target.isDragHovering());

    target.itemDragEnter (copy);
    EXPECT_FALSE (target.isReorderHovering());
    image = target.createComponentSnapshot (target.getLocalBounds());
    // A copy drag marks both edges at once.
    EXPECT_EQ (image.getPixelAt (1, 300), juce::Colour (RackChannelComponent::dropMarkerColour));
    EXPECT_EQ (image.getPixelAt (148, 300), juce::Colour (RackChannelComponent::dropMarkerColour));

    // The owner answers a drop by deleting the column: the running
    // callback must not be destroyed under itself.
    auto captured = std::make_shared<int> (7);
    int seen = 0;
    target.onCopyInsertsDrop = [this, captured, &seen] (RackChannelComponent&)
    {
        // The target is the front column, so this destroys the component that holds this very
        // callback. Reading `captured` afterwards still yields 7 only if the running callback
        // object outlives the erase. `target` must not be touched after this.
        columns.erase (columns.begin());
        seen = *captured;
    };
    target.itemDropped (copy);
    EXPECT_EQ (seen, 7);
}
} // namespace
} // namespace zq::test
