// The rack's columns inside the main window on the real engine: columns and
// the add-channel panel by channel count, paging with the block bar, adding
// and removing channels, the two column drags (in process and with real
// input), and replacing the whole rack while the columns' timers run.

#include "UiTestSupport.h"

#include "../engine/RackTestSupport.h"

#include "ui/widgets/ZQLookAndFeel.h"
#include "engine/RackChannel.h"
#include "harness/JackTestClient.h"
#include "harness/TestHome.h"
#include "ui/rack/PluginWindowList.h"
#include "ui/rack/RackColumns.h"
#include "ui/rack/SlotComponent.h"
#include "uiharness/Screenshots.h"
#include "uiharness/XInput.h"

#include <cstdlib>

namespace zq::test
{
namespace
{
using Bounds = juce::Rectangle<int>;

// Fixture on the real engine with a main window. Each test starts with no rack channels and waits
// until the engine reports 8 physical inputs before the main component is built.
class RackColumnsTest : public EngineWithWindowTest
{
protected:
    void SetUp() override
    {
        EngineWithWindowTest::SetUp();
        // The base SetUp may skip the test. Nothing more is set up then.
        if (IsSkipped())
            return;
        ASSERT_TRUE (runMessagesUntil ([&] { return engine->rackEngine.numPhysicalInputs == 8; }, 30.0));
        component = std::make_unique<MainComponent> (*engine);
    }

    void TearDown() override
    {
        // The main component and its column timers go before the default look and feel is cleared
        // and the base tears the engine down.
        component.reset();
        // The screenshot test installs the fixture's `lookAndFeel` as the default, and that member
        // dies with the fixture.
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
        EngineWithWindowTest::TearDown();
    }

    RackColumns& rack() { return component->getRackColumns(); }
    // Dereferences without a check: the display index must be below `getNumColumns()`.
    RackChannelComponent& column (int displayIndex) { return *rack().getColumn (displayIndex); }

    void addAndShow (std::initializer_list<int> widths)
    {
        addChannels (widths);
        // Adding channels does not rebuild the columns by itself here, so the rebuild is requested
        // explicitly.
        component->rebuildChannelColumns();
    }

    // The engine's channels by their index, in display order.
    std::vector<int> shownOrder()
    {
        std::vector<int> order;
        for (auto* c : rack().getDisplayOrder())
            order.push_back (c != nullptr ? c->getChannelIndex() : -2);
        return order;
    }

    // The engine's channels by their index, as the columns show them.
    std::vector<int> columnOrder()
    {
        std::vector<int> order;
        for (int i = 0; i < rack().getNumColumns(); ++i)
            order.push_back (column (i).getChannel() != nullptr ? column (i).getChannel()->getChannelIndex() : -2);
        return order;
    }

    // Whether the columns show the engine's channels in its display order.
    bool columnsShowTheEngineOrder()
    {
        const auto order = rack().getDisplayOrder();
        // A mismatch in count or at any position means the columns and the display order disagree.
        // Tests poll this with `waitUntil`, since the engine takes a new order after the columns
        // show it.
        if ((int) order.size() != rack().getNumColumns())
            return false;
        for (int i = 0; i < rack().getNumColumns(); ++i)
            if (column (i).getChannel() != order[(size_t) i])
                return false;
        return true;
    }

    // Every column shows a live engine channel, in display order.
    void expectColumnsMatchTheEngine()
    {
        // Being an ASSERT in a helper, a failure returns from here only. The caller's later checks
        // still run.
        ASSERT_EQ (rack().getNumColumns(), (int) engine->rackEngine.channels.size());
        const auto order = rack().getDisplayOrder();
        for (int i = 0; i < rack().getNumColumns(); ++i)
        {
            auto* shown = column (i).getChannel();
            ASSERT_NE (shown, nullptr) << "column " << i;
            EXPECT_EQ (shown, order[(size_t) i]);
            EXPECT_GE (shown->getChannelIndex(), 0);
        }
    }

    juce::PluginDescription known (const juce::String& name)
    {
        // The cached description is added to the scan manager's known list, so the rack can load
        // the plug-in by name. It is returned for callers that set catalogue data on it.
        const auto description = cachedDescription (name);
        engine->scanManager.getKnownPluginList().addType (description);
        return description;
    }

    bool insertPlugin (int channelIndex, int slot, const juce::String& name)
    {
        known (name);
        return insertTestPlugin (engine->rackEngine, channelIndex, slot, name);
    }

    ZQLookAndFeel lookAndFeel;
    std::unique_ptr<MainComponent> component;
};

//==============================================================================
// Columns, the add-channel panel and paging.

TEST_F (RackColumnsTest, ColumnsPanelAndBlockBarFollowTheChannelCount)
{
    auto& panel = rack().getAddChannelPanel();
    auto& bar = rack().getBlockBar();
    EXPECT_EQ (rack().getNumColumns(), 0);
    // With no columns the add-channel panel sits at the rack's left margin, x 8.
    EXPECT_EQ (panel.getBounds(), Bounds (8, 4, 110, 685));
    EXPECT_EQ (rack().addMonoButton.getBounds(), Bounds (6, 6, 98, 32));
    EXPECT_EQ (rack().removeLastButton.getBounds(), Bounds (6, 78, 98, 32));
    EXPECT_FALSE (bar.isVisible());
    EXPECT_EQ (bar.blockLabel.getText(), "Block 1 of 1");

    rack().addMonoButton.triggerClick();
    rack().addStereoButton.triggerClick();
    settleMessages (50);
    ASSERT_EQ (rack().getNumColumns(), 2);
    EXPECT_TRUE (engine->sessionManager.isDirty());
    // Columns are 150 px wide with a 6 px gap, a pitch of 156. The panel follows the last column
    // at 8 + 156 × 2 = 320.
    EXPECT_EQ (column (0).getBounds(), Bounds (8, 4, 150, 685));
    EXPECT_EQ (column (1).getBounds(), Bounds (164, 4, 150, 685));
    EXPECT_EQ (panel.getBounds(), Bounds (320, 4, 110, 685));
    for (int i : { 0, 1 })
    {
        EXPECT_EQ (channel (i).name, "Channel " + channel (i).getDefaultName()) << "unnamed channels get a name";
        EXPECT_EQ (column (i).nameLabel.getText(), channel (i).name);
    }

    // Twenty channels: the new one's block shows, with the bar under the rack.
    for (int i = 2; i < 20; ++i)
        rack().addMonoChannel();
    // Blocks hold 8 columns (block 0 shows columns 0–7). With 20 channels there are 3 blocks, and
    // the one holding the newest channel is shown: block index 2.
    EXPECT_EQ (rack().getCurrentBlock(), 2);
    EXPECT_TRUE (bar.isVisible());
    // The visible bar takes 36 px at the bottom, so column height drops from 685 to 649.
    EXPECT_EQ (bar.getBounds(), Bounds (0, 713, 1400, 36));
    EXPECT_EQ (bar.blockLabel.getText(), "Block 3 of 3");
    EXPECT_EQ (column (16).getBounds(), Bounds (8, 4, 150, 649));
    // Column 19 is the fourth in its block: 8 + 156 × 3 = 476. The panel then sits at 8 + 156 × 4
    // = 632.
    EXPECT_EQ (column (19).getBounds(), Bounds (476, 4, 150, 649));
    EXPECT_FALSE (column (15).isVisible());
    EXPECT_EQ (panel.getBounds(), Bounds (632, 4, 110, 649));
    EXPECT_EQ (bar.prevButton.getBounds(), Bounds (329, 4, 60, 28));
    EXPECT_EQ (bar.blockButtons[3].getBounds(), Bounds (981, 4, 90, 28));

    // Only 3 blocks exist, so the fourth block button is disabled.
    const bool enabled[] = { true, true, true, false };
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ (bar.blockButtons[(size_t) k].isEnabled(), enabled[k]) << "block button " << k;
    // The button of the shown block (index 2) carries this fill colour.
    EXPECT_EQ (bar.blockButtons[2].findColour (juce::TextButton::buttonColourId), juce::Colour (0xff3a8ca8));
    EXPECT_FALSE (bar.nextButton.isEnabled());

    bar.blockButtons[0].triggerClick();
    settleMessages (50);
    EXPECT_EQ (rack().getCurrentBlock(), 0);
    EXPECT_TRUE (column (7).isVisible());
    // Column 7 is the last on block 0: 8 + 156 × 7 = 1100.
    EXPECT_EQ (column (7).getX(), 8 + 156 * 7);
    EXPECT_FALSE (column (8).isVisible());
    EXPECT_FALSE (panel.isVisible()) << "the panel sits after the last column only";
    EXPECT_FALSE (bar.prevButton.isEnabled());
    bar.nextButton.triggerClick();
    settleMessages (50);
    EXPECT_EQ (bar.blockLabel.getText(), "Block 2 of 3");

    // Removing channels so that the shown block goes shows the last block.
    rack().setCurrentBlock (2);
    // Down to 8 channels only block 0 exists, so the shown block 2 falls back to 0. The bar hides
    // and the panel sits after 8 columns: 8 + 156 × 8 = 1256.
    while (engine->rackEngine.channels.size() > 8)
        engine->rackEngine.removeChannel ((int) engine->rackEngine.channels.size() - 1);
    component->rebuildChannelColumns();
    EXPECT_EQ (rack().getCurrentBlock(), 0);
    EXPECT_FALSE (bar.isVisible());
    EXPECT_EQ (panel.getX(), 8 + 156 * 8);
}

//==============================================================================
// Removing channels.

TEST_F (RackColumnsTest, RemovalAsksNamesTheChannelAndHonoursTheLiveLock)
{
    // Channel 0 is stereo and channel 1 is mono. Channel 0 gets two zero-latency plug-ins, channel
    // 1 one latency plug-in.
    addAndShow ({ 2, 1 });
    ASSERT_TRUE (insertPlugin (0, 0, "ZQ Test Gain"));
    ASSERT_TRUE (insertPlugin (0, 3, "ZQ Test Gain"));
    ASSERT_TRUE (insertPlugin (1, 1, "ZQ Test Latency"));

    // The question names the channel as its column does, not by its inputs.
    column (0).nameLabel.setText ("Vocals", juce::sendNotificationSync);
    column (0).deleteButton.triggerClick();
    settleMessages (20);
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts.last().title, "Remove channel?");
    EXPECT_EQ (alerts.last().message,
               "Remove the channel \"Vocals\"?\n\nThis channel has 2 loaded plugin(s). Their state will be lost.");
    EXPECT_EQ (alerts.last().buttons, juce::StringArray ({ "Remove", "Cancel" }));
    EXPECT_TRUE (alerts.last().beforeLoss) << "a reflex Return must not remove a channel on stage";
    // The answer is an index into the buttons: 1 is "Cancel".
    alerts.answerLast (1);
    EXPECT_EQ (engine->rackEngine.channels.size(), 2u) << "Cancel keeps the channel";

    rack().removeLastButton.triggerClick();
    settleMessages (20);
    EXPECT_EQ (alerts.last().message, "Remove the last rack channel, \"Channel 3\" (mono)?\n\nThis channel has 1 "
                                      "loaded plugin(s). Their state will be lost.");

    // In Live Mode a channel with latency is locked; one without asks.
    engine->performanceMode.setMode (PerformanceMode::Live);
    settleMessages (50);
    EXPECT_EQ (rack().removeLastButton.getTooltip(), "Remove the last channel (only if it has no latency plugins)");
    const int before = alerts.size();
    rack().removeLastButton.triggerClick();
    settleMessages (20);
    ASSERT_EQ (alerts.size(), before + 1);
    EXPECT_EQ (alerts.last().title, "Locked in Live Mode");
    EXPECT_TRUE (alerts.last().notice) << "a stray touch leaves Space and Mute All working";
    EXPECT_EQ (alerts.last().icon, juce::MessageBoxIconType::InfoIcon);
    EXPECT_TRUE (alerts.last().message.startsWith ("In Live Mode you can only remove a channel with no plugins"));

    // Marked clean so that the later dirty check proves the removal itself marked the session.
    engine->sessionManager.markClean();
    column (0).deleteButton.triggerClick();
    settleMessages (20);
    EXPECT_EQ (alerts.last().title, "Remove channel?") << "zero-latency plug-ins only";
    // Answer 0 is "Remove". The stereo channel goes and the mono one remains as channel 0.
    alerts.answerLast (0);
    settleMessages (50);
    ASSERT_EQ (engine->rackEngine.channels.size(), 1u);
    EXPECT_EQ (channel (0).numChannels, 1);
    EXPECT_TRUE (engine->sessionManager.isDirty());
    expectColumnsMatchTheEngine();
}

TEST_F (RackColumnsTest, ARemovalAnsweredAfterLiveModeBeganKeepsAChannelWithLatency)
{
    addAndShow ({ 1, 1 });
    ASSERT_TRUE (insertPlugin (1, 1, "ZQ Test Latency"));
    column (1).deleteButton.triggerClick();
    settleMessages (20);
    ASSERT_EQ (alerts.size(), 1);
    ASSERT_EQ (alerts.last().title, "Remove channel?");

    engine->performanceMode.setMode (PerformanceMode::Live);
    // Live Mode began after the question was shown. The answer is checked against it again and
    // refused with the lock notice.
    alerts.answerLast (0); // "Remove"
    settleMessages (50);
    ASSERT_EQ (alerts.size(), 2);
    EXPECT_EQ (alerts.last().title, "Locked in Live Mode");
    EXPECT_TRUE (alerts.last().message.startsWith ("In Live Mode you can only remove a channel with no plugins"));
    ASSERT_EQ (engine->rackEngine.channels.size(), 2u);
    EXPECT_EQ (channel (1).getSlotPluginName (1), "ZQ Test Latency");
    expectColumnsMatchTheEngine();
    // The mode is put back to Config.
    engine->performanceMode.setMode (PerformanceMode::Config);
}

TEST_F (RackColumnsTest, ARemovalAnsweredLateNeverTakesAnotherChannel)
{
    addAndShow ({ 1 });
    column (0).deleteButton.triggerClick();
    settleMessages (20);
    ASSERT_EQ (alerts.size(), 1);

    // Meanwhile the channel went and another came, perhaps at its address.
    engine->rackEngine.removeChannel (0);
    engine->rackEngine.addChannel (1);
    auto* newcomer = &channel (0);
    alerts.answerLast (0);
    settleMessages (50);

    ASSERT_EQ (engine->rackEngine.channels.size(), 1u);
    EXPECT_EQ (&channel (0), newcomer);
}

//==============================================================================
// Session changes and whole-rack replacement.

TEST_F (RackColumnsTest, ASaveOrDirtyMarkKeepsTheColumnsAndRefreshesTheirNames)
{
    addAndShow ({ 1, 2 });
    // A SafePointer becomes null if its column is deleted. Comparing it with `column (0)` proves
    // that the same object survived.
    juce::Component::SafePointer<RackChannelComponent> first (&column (0));
    // The name is set directly on the channel, without notifying the column. Only the session
    // change refreshes the label.
    channel (0).name = "Kick";

    engine->sessionManager.markDirty();
    settleMessages (100);
    ASSERT_EQ (first.getComponent(), &column (0)) << "the same column object";
    EXPECT_EQ (column (0).nameLabel.getText(), "Kick");

    // A channel added elsewhere gets a column of its own; the others stay.
    engine->rackEngine.addChannel (1);
    engine->sessionManager.markClean();
    settleMessages (100);
    EXPECT_EQ (rack().getNumColumns(), 3);
    EXPECT_EQ (first.getComponent(), &column (0));
}

TEST_F (RackColumnsTest, ReplacingTheRackWhileTheColumnsRunLeavesNothingBehind)
{
    juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypefaceName ("Liberation Sans");
    ASSERT_TRUE (showAndFocus (*component));
    addAndShow ({ 1, 2 });
    ASSERT_TRUE (insertPlugin (1, 0, "ZQ Test Gain"));
    // The snapshot holds two channels, the second with a plug-in in slot 0. Three more channels
    // are then added, for five.
    engine->snapshotManager.captureSnapshot ("two");
    addAndShow ({ 2, 2, 1 });
    auto& windows = component->getPluginWindows();
    // An editor window is opened on the second channel's slot 0 so that the recall has a window to
    // close.
    windows.showWindowFor (channel (1).getSlotNode (0), true, {});
    ASSERT_EQ (windows.windows.size(), 1);
    settleMessages (200); // the column and slot timers run

    // Recall must first ask, because it removes channels. It returns false until the question is
    // answered.
    ASSERT_FALSE (engine->snapshotManager.recallSnapshot (0)) << "it removes channels: asked first";
    ASSERT_TRUE (alerts.answerLast (0)); // "Recall"
    EXPECT_EQ (windows.windows.size(), 0) << "editors of the old channels are closed";
    settleMessages (300);
    expectColumnsMatchTheEngine();
    EXPECT_EQ (rack().getNumColumns(), 2);

    // A session saved and opened again, while everything ticks.
    const auto folder = juce::File (TestHome::path()).getChildFile ("sessions");
    ASSERT_TRUE (folder.createDirectory());
    // Saved with two channels. Four more are added before reopening the file, which must bring the
    // rack back to two columns.
    ASSERT_TRUE (engine->sessionManager.saveSessionAs ("Show", folder));
    const auto file = engine->sessionManager.getCurrentFile();
    addAndShow ({ 1, 1, 1, 1 });
    settleMessages (200);
    ASSERT_TRUE (engine->sessionManager.openSession (file));
    // Plug-ins load asynchronously: the wait ends when no load is pending, with a 30 s limit.
    ASSERT_TRUE (runMessagesUntil ([&] { return engine->rackEngine.pendingLoadCount == 0; }, 30.0));
    settleMessages (300);
    expectColumnsMatchTheEngine();
    EXPECT_EQ (rack().getNumColumns(), 2);
    // On failure the message shows the slot's name label text.
    EXPECT_EQ (column (1).getSlot (0).isEmpty(), false) << column (1).getSlot (0).getNameLabel().getText();
}

//==============================================================================
// Column drags.

TEST_F (RackColumnsTest, AReorderDropMovesTheChannelOnScreenOnlyAfterTheDropReturned)
{
    addAndShow ({ 1, 1, 1, 1 });
    auto& target = column (0);
    // x 140 is in the right half of column 0, so channel 3 goes after channel 0.
    ASSERT_TRUE (dropOnto (target, "zq-chan-reorder", &column (3), { 140, 300 }));
    // The drop only records the move. The columns are rebuilt later from the message loop, so the
    // target column is not destroyed during its own drop.
    EXPECT_EQ (columnOrder(), (std::vector<int> { 0, 1, 2, 3 })) << "nothing is rebuilt inside the drop";
    EXPECT_EQ (rack().getColumn (0), &target);
    settleMessages (50);
    EXPECT_EQ (shownOrder(), (std::vector<int> { 0, 3, 1, 2 }));
    EXPECT_EQ (columnOrder(), shownOrder());
    expectColumnsMatchTheEngine();
    // The column at the second place (x 164) now shows channel 3.
    EXPECT_EQ (column (1).getX(), 164);
    // Only the display order changes. Channel 3 keeps its engine index.
    EXPECT_EQ (channel (3).getChannelIndex(), 3) << "the engine keeps its order";

    // Channel 3 is dropped before channel 1, which already follows it, so the order stays.
    ASSERT_TRUE (dropOnto (column (2), "zq-chan-reorder", &column (1), { 10, 300 }));
    settleMessages (50);
    EXPECT_EQ (shownOrder(), (std::vector<int> { 0, 3, 1, 2 })) << "before its right-hand neighbour: no move";
}

TEST_F (RackColumnsTest, AColumnDroppedOnABlockButtonMovesToThatBlock)
{
    // Ten channels make two blocks.
    addAndShow ({ 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 });
    rack().setCurrentBlock (0);
    auto& bar = rack().getBlockBar();
    // The fourth block button lies beyond the two existing blocks.
    const auto onFourth = bar.blockButtons[3].getBounds().getCentre();
    juce::DragAndDropTarget::SourceDetails drag ("zq-chan-reorder", &column (2), onFourth);
    ASSERT_TRUE (bar.isInterestedInDragSource (drag));
    bar.itemDragMove (drag);
    EXPECT_EQ (bar.getDropHighlightBlock(), 3);
    EXPECT_TRUE (bar.blockButtons[3].isEnabled()) << "any block takes a drag";
    bar.itemDropped (drag);
    EXPECT_EQ (bar.getDropHighlightBlock(), -1);
    settleMessages (50);
    // Moving to a block past the end puts the column last, so channel 2 goes to the end.
    EXPECT_EQ (shownOrder(), (std::vector<int> { 0, 1, 3, 4, 5, 6, 7, 8, 9, 2 }));
    EXPECT_EQ (rack().getCurrentBlock(), 1) << "the block is clamped to the last";
    // The bar refuses copy drags.
    EXPECT_FALSE (bar.isInterestedInDragSource ({ "zq-chan-copy", &column (2), onFourth }));
}

TEST_F (RackColumnsTest, CopyDropCopiesTheInsertsAndLiveModeRefusesAddedLatency)
{
    addAndShow ({ 1, 1, 1 });
    ASSERT_TRUE (insertPlugin (0, 2, "ZQ Test Gain"));

    engine->performanceMode.setMode (PerformanceMode::Live);
    // The drop is accepted, but in Live Mode the load is refused with a notice. Nothing is queued
    // and slot 2 of the target stays empty (node id 0).
    ASSERT_TRUE (dropOnto (column (1), "zq-chan-copy", &column (0), { 50, 300 }));
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts.last().title, "Can't load in Live Mode");
    EXPECT_TRUE (alerts.last().notice) << "a load lands after the click that asked for it";
    EXPECT_EQ (engine->rackEngine.pendingLoadCount.load(), 0);
    EXPECT_EQ (channel (1).slots[2].nodeId, 0u);

    engine->performanceMode.setMode (PerformanceMode::Config);
    ASSERT_TRUE (dropOnto (column (1), "zq-chan-copy", &column (0), { 50, 300 }));
    // In Config the copy loads asynchronously into the same slot of the target, within 30 s. The
    // log is printed on failure.
    ASSERT_TRUE (runMessagesUntil ([&] { return channel (1).slots[2].nodeId != 0; }, 30.0)) << log.text();
    EXPECT_EQ (channel (1).getSlotPluginName (2), "ZQ Test Gain");
    EXPECT_EQ (alerts.size(), 1);
}

TEST_F (RackColumnsTest, RealDragsReorderByTheGripAndCopyByAltDraggingTheInserts)
{
    juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypefaceName ("Liberation Sans");
    ASSERT_TRUE (showAndFocus (*component));
    addAndShow ({ 1, 1, 1 });
    ASSERT_TRUE (insertPlugin (0, 1, "ZQ Test Gain"));

    // A real pointer drag from column 0's grip to the right half of column 2 moves channel 0 to
    // the end: 1, 2, 0.
    ASSERT_TRUE (XInput::drag (screenCentre (column (0).grip), screenPoint (column (2), { 140, 300 })));
    ASSERT_TRUE (waitUntil ([&] { return shownOrder() == std::vector<int> { 1, 2, 0 }; })) << shownOrder().size();
    // The engine takes the new order a moment after the columns show it.
    EXPECT_TRUE (waitUntil ([&] { return columnsShowTheEngineOrder(); }));
    expectColumnsMatchTheEngine();

    // Without Alt the inserts heading starts nothing.
    ASSERT_TRUE (XInput::drag (screenCentre (column (2).insertsLabel), screenPoint (column (0), { 50, 300 })));
    pumpMessages (200);
    EXPECT_EQ (channel (1).slots[1].nodeId, 0u);
    EXPECT_EQ (shownOrder(), (std::vector<int> { 1, 2, 0 }));

    // Alt is held for the whole drag. It is released before the ASSERT, so a failed drag does not
    // leave the key down.
    ASSERT_TRUE (XInput::keyDown ("alt"));
    const bool dragged = XInput::drag (screenCentre (column (2).insertsLabel), screenPoint (column (0), { 50, 300 }));
    XInput::keyUp ("alt");
    ASSERT_TRUE (dragged);
    // Loading the copied plug-in can be slow, so the wait is up to 30 s.
    ASSERT_TRUE (waitUntil ([&] { return channel (1).slots[1].nodeId != 0; }, 30000));
    EXPECT_EQ (channel (1).getSlotPluginName (1), "ZQ Test Gain");
    EXPECT_EQ (shownOrder(), (std::vector<int> { 1, 2, 0 }));
}

// Two plug-ins that each fit into the target's padding do not fit together:
// the copied chain counts as a whole and nothing of it is loaded.
TEST_F (RackColumnsTest, AnAltDraggedChainIsWeighedWholeAgainstTheLiveLatency)
{
    juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypefaceName ("Liberation Sans");
    ASSERT_TRUE (showAndFocus (*component));
    addAndShow ({ 1, 1 });
    // "ZQ Test Latency" reports 64 samples; the catalogue knows it.
    engine->scanManager.setLatencySamples (known ("ZQ Test Latency"), 64);
    ASSERT_TRUE (insertPlugin (0, 0, "ZQ Test Latency"));
    ASSERT_TRUE (insertPlugin (0, 2, "ZQ Test Latency"));
    ASSERT_TRUE (insertPlugin (1, 1, "ZQ Test Latency"));
    // A channel's latency is its padding plus the latency reported by each loaded processor. Empty
    // slots add nothing.
    auto latencyOf = [&] (int index) {
        int total = channel (index).graph->paddingDelay;
        for (int s = 0; s < RackChannel::numSlots; ++s)
            if (auto* processor = processorIn (index, s))
                total += processor->getLatencySamples();
        return total;
    };

    // On stage the target's plug-in comes out: its 64 samples stay as padding.
    engine->performanceMode.setMode (PerformanceMode::Live);
    // Unloading in Live Mode keeps the 64 samples as padding, so the total stays 64. Either copied
    // plug-in alone (64) fits, the chain of two (128) does not.
    channel (1).unloadSlot (1);
    ASSERT_EQ (latencyOf (1), 64);

    ASSERT_TRUE (XInput::keyDown ("alt"));
    const bool dragged = XInput::drag (screenCentre (column (0).insertsLabel), screenPoint (column (1), { 50, 300 }));
    XInput::keyUp ("alt");
    ASSERT_TRUE (dragged);
    // The refusal; a loaded machine may raise the dropouts notice beside it.
    int refusal = -1;
    // `newestTitled` returns an index or −1. The assignment inside the predicate keeps the index
    // for the checks below. On failure the message shows the newest alert's title or "no alert".
    ASSERT_TRUE (waitUntil ([&] { return (refusal = alerts.newestTitled ("Can't load in Live Mode")) >= 0; }, 10000)) << (alerts.size() > 0 ? alerts.last().title : juce::String ("no alert"));
    EXPECT_TRUE (alerts[refusal].message.startsWith ("This plugin adds latency")) << alerts[refusal].message;
    pumpMessages (300);
    EXPECT_EQ (engine->rackEngine.pendingLoadCount.load(), 0);
    // No slot of the target received any part of the chain.
    for (int s = 0; s < RackChannel::numSlots; ++s)
        EXPECT_EQ (channel (1).slots[(size_t) s].nodeId, 0u) << "slot " << s + 1;
    EXPECT_EQ (latencyOf (1), 64) << "the channel's latency did not grow";
    engine->performanceMode.setMode (PerformanceMode::Config);
}

//==============================================================================
// Routing heard through JACK, and a picture of the rack.

TEST_F (RackColumnsTest, ThePickersRouteTheChannelHeardThroughJackAndTheMetersFollow)
{
    ASSERT_TRUE (showAndFocus (*component));
    addAndShow ({ 2 });
    auto& inputs = column (0).inputPicker;
    auto& outputs = column (0).outputPicker;
    // Item 2 is the pair 3-4 on both pickers, which routes the stereo channel to the 0-based first
    // channel 2 on both sides.
    ASSERT_EQ (inputs.getItemText (2).upToFirstOccurrenceOf (":", false, false), "3-4");
    ASSERT_EQ (outputs.getItemText (2).upToFirstOccurrenceOf (":", false, false), "3-4");
    inputs.setSelectedItemIndex (2, juce::sendNotificationSync);
    outputs.setSelectedItemIndex (2, juce::sendNotificationSync);
    ASSERT_EQ (channel (0).firstInputCh, 2);
    ASSERT_EQ (channel (0).firstOutputCh, 2);

    // The test client's outputs feed the application's input ports and the application's outputs
    // feed the client's inputs, one to one for channels 0–3.
    JackTestClient client (server.name(), 4, 4, 2.0);
    const auto ins = client.findPorts ("ZQCorvane:in_", false);
    const auto outs = client.findPorts ("ZQCorvane:out_", true);
    ASSERT_GE (ins.size(), 4u);
    ASSERT_GE (outs.size(), 4u);
    for (int ch = 0; ch < 4; ++ch)
    {
        ASSERT_TRUE (client.connect (client.outputPort (ch), ins[(size_t) ch]));
        ASSERT_TRUE (client.connect (outs[(size_t) ch], client.inputPort (ch)));
    }

    // Each train holds a single nonzero sample at its start, followed by 96 blocks of silence.
    auto impulses = [&] (float value)
    {
        std::vector<float> train ((size_t) server.blockSize() * 96, 0.0f);
        train[0] = value;
        return train;
    };
    client.startRecording();
    // 0.9 goes to input 1 and must not be heard. 0.5 on input 3 and −0.25 on input 4 must come out
    // on outputs 3 and 4.
    client.setSignal (0, impulses (0.9f), true);
    client.setSignal (2, impulses (0.5f), true);
    client.setSignal (3, impulses (-0.25f), true);
    ASSERT_TRUE (client.waitForRecording (30.0));

    const auto left = client.recorded (2);
    const auto right = client.recorded (3);
    ASSERT_FALSE (left.empty());
    EXPECT_FLOAT_EQ (*std::max_element (left.begin(), left.end()), 0.5f) << "input 3, not input 1, on output 3";
    EXPECT_FLOAT_EQ (*std::min_element (right.begin(), right.end()), -0.25f) << "input 4 on output 4";
    EXPECT_EQ (client.recordedPeak (0), 0.0f) << "nothing left on outputs 1 and 2";
    EXPECT_EQ (client.recordedPeak (1), 0.0f);

    // The column's meters hold what went through, row by row, and its label
    // adds up the device's latencies (the channel has no plug-in).
    auto& strip = column (0);
    // The meter rows hold their peaks: input row 0 reads input 3 (0.5) and row 1 reads input 4
    // (0.25).
    EXPECT_TRUE (waitUntil ([&] {
        return strip.inputMeter.getRow (0).peak > 0.3f && strip.inputMeter.getRow (1).peak > 0.15f
               && strip.outputMeter.getRow (1).peak > 0.15f;
    })) << strip.inputMeter.getRow (0).peak << " " << strip.inputMeter.getRow (1).peak;
    // Staying under 0.3 shows that row 1 did not read the 0.5 of input 3.
    EXPECT_LT (strip.inputMeter.getRow (1).peak, 0.3f) << "the right row reads input 4";
    auto* device = engine->deviceManager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    // With no plug-in, the label is the device's input plus output latency in samples, converted
    // to ms with two decimals.
    const auto deviceLatency = device->getInputLatencyInSamples() + device->getOutputLatencyInSamples();
    EXPECT_EQ (strip.latencyLabel.getText(),
               juce::String (deviceLatency * 1000.0 / device->getCurrentSampleRate(), 2) + " ms");
}

TEST_F (RackColumnsTest, ScreenshotOfARackOfMonoAndStereoChannels)
{
    // The fixture's look and feel is used for the picture. TearDown clears the default again.
    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
    ASSERT_TRUE (showAndFocus (*component));
    addAndShow ({ 1, 2, 1, 2 });
    ASSERT_TRUE (insertPlugin (1, 0, "ZQ Test Gain"));
    ASSERT_TRUE (insertPlugin (1, 1, "ZQ Test Latency"));
    // Only the third column gets a colour tag, to be checked in the picture.
    channel (2).colourTag = 0xff43a047;
    engine->rackEngine.setMuteEnabled (true);
    channel (3).setMuted (true);
    // Messages are pumped long enough for the column timers to bring buttons and labels up to
    // date.
    pumpMessages (500);

    const auto image = component->createComponentSnapshot (component->getLocalBounds());
    // Every column draws its frame, its background, its grip with three bars
    // and (the third) its colour tag where the layout puts it.
    const juce::Colour outline (RackChannelComponent::outlineColour), background (RackChannelComponent::backgroundColour),
        grip (RackChannelComponent::gripColour), tag (0xff43a047);
    // The expected bar colour is the grip bar colour blended over the grip colour.
    const auto bar = grip.overlaidWith (juce::Colour (RackChannelComponent::gripBarColour));
    for (int i = 0; i < 4; ++i)
    {
        const auto& c = column (i);
        // Turns a column-local point into a snapshot pixel through the difference of the screen
        // positions of the column and the main component.
        const auto at = [&] (int x, int y)
        { return image.getPixelAt (c.getScreenX() - component->getScreenX() + x, c.getScreenY() - component->getScreenY() + y); };
        const auto g = c.grip.getBounds();
        ASSERT_FALSE (g.isEmpty()) << "column " << i;
        // The three bars lie at the grip's vertical centre and 4 px above and below it, with grip
        // colour at 2 px above between the bars.
        const int middle = g.getCentreX(), centre = g.getY() + g.getHeight() / 2;
        const struct
        {
            const char* what;
            juce::Point<int> where;
            juce::Colour colour;
        } pixels[] = {
            { "left frame", { 0, 300 }, outline },
            { "right frame", { c.getWidth() - 1, 300 }, outline },
            { "bottom frame", { c.getWidth() / 2, c.getHeight() - 1 }, outline },
            { "background", { 2, 300 }, background },
            { "top bar", { middle, centre - 4 }, bar },
            { "gap", { middle, centre - 2 }, grip },
            { "middle bar", { middle, centre }, bar },
            { "lower bar", { middle, centre + 4 }, bar },
            { "grip beside the bars", { g.getX() + 2, centre }, grip },
            { "colour tag", { 2, 3 }, i == 2 ? tag : background },
        };
        // The bars are blended over the grip: rounding may differ by one.
        for (const auto& p : pixels)
        {
            const auto seen = at (p.where.x, p.where.y);
            // Per pixel, the summed red, green and blue differences may be at most 3, allowing for
            // the rounding of the blend.
            EXPECT_LE (std::abs (seen.getRed() - p.colour.getRed()) + std::abs (seen.getGreen() - p.colour.getGreen())
                           + std::abs (seen.getBlue() - p.colour.getBlue()),
                       3)
                << "column " << i << ": " << p.what << " is " << seen.toString() << ", not " << p.colour.toString();
        }
    }
    // The picture of the rack is also saved under the name "rack".
    EXPECT_TRUE (saveWindowImage (*component, "rack").existsAsFile());
}
} // namespace
} // namespace zq::test
