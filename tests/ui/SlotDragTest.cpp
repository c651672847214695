// Dragging a slot onto another, on the real engine with the kit plug-ins:
// swaps, moves and copies within one channel and across channels (states
// kept), Alt read when the drop happens, the sidechain and Live Mode
// refusals (a routed slot's move onto an empty slot among them, by a real
// drag), the removal question of a drag that no slot took, and one real
// drag through the X server with Alt held.

#include "SlotTestSupport.h"

#include "services/KeyModifiers.h"
#include "app/MainComponent.h"
#include "engine/RackChannel.h"
#include "harness/TestPlugins.h"
#include "harness/WindowManager.h"
#include "ui/rack/PluginWindowList.h"
#include "ui/rack/SlotComponent.h"
#include "uiharness/Screenshots.h"
#include "uiharness/XInput.h"

namespace zq::test
{
namespace
{
// What a drag container is to the slots: the main component's part of it.
struct DragHost : public juce::Component, public juce::DragAndDropContainer
{
};

// A press or a drag on a slot, as its peer would deliver it.
juce::MouseEvent mouseAt (juce::Component& on, juce::Point<int> position, juce::Point<int> pressedAt)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position.toFloat(),
                             juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
                             juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &on, &on, now,
                             pressedAt.toFloat(), now, 1, false);
}

class SlotDrag : public SlotFixture
{
protected:
    // Loads a plug-in with its gain parameter at value.
    void load (int channelIndex, int slotIndex, const juce::PluginDescription& d, float value = -1.0f)
    {
        channel (channelIndex).loadPluginIntoSlot (slotIndex, d, {}, false);
        ASSERT_TRUE (waitForLoads());
        ASSERT_NE (processorIn (channelIndex, slotIndex), nullptr) << d.name;
        if (value >= 0.0f)
            processorIn (channelIndex, slotIndex)->getParameters()[0]->setValueNotifyingHost (value);
        for (auto& s : slots)
            s->refresh();
    }

    // Drops source on target as the framework would, with Alt held or not
    // at that moment.
    bool drop (SlotComponent& source, SlotComponent& target, bool alt)
    {
        KeyModifiers::Fake keys (alt ? juce::ModifierKeys::altModifier : 0);
        const bool dropped = dropOnto (target, SlotComponent::dragDescription, &source, { 10, 10 });
        // A load refused at once is never pending: its answer is a posted message.
        settleMessages (20);
        return dropped && waitForLoads();
    }

    // Two slots in a drag container, where the test puts them.
    static void placeInHost (DragHost& host, SlotComponent& first, juce::Rectangle<int> firstBounds,
                             SlotComponent& second, juce::Rectangle<int> secondBounds)
    {
        const auto both = firstBounds.getUnion (secondBounds);
        host.setSize (both.getRight(), both.getBottom());
        host.addAndMakeVisible (first);
        host.addAndMakeVisible (second);
        first.setBounds (firstBounds);
        second.setBounds (secondBounds);
    }

};

//==============================================================================
TEST_F (SlotDrag, DropsSwapMoveOrCopyAndKeepThePlugInState)
{
    struct Case
    {
        const char* what;
        int targetChannel, targetSlot;
        bool alt;
        bool sameInstanceInTarget; // a swap moves the instance itself
        bool sourceKept;
    };
    const Case cases[] {
        { "same channel, no Alt: swap", 0, 3, false, true, false },
        { "same channel, Alt: copy", 0, 3, true, false, true },
        { "other channel, no Alt: move", 1, 2, false, false, false },
        { "other channel, Alt: copy", 1, 2, true, false, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        for (int ch : { 0, 1 })
            for (int s = 0; s < RackChannel::numSlots; ++s)
                channel (ch).unloadSlot (s);
        auto& source = slotOf (0, 1);
        auto& target = slotOf (c.targetChannel, c.targetSlot);
        load (0, 1, gain, 0.3f);
        channel (0).slots[1].bypassed = true;
        channel (0).applySlotBypass (1);
        // Held so that a freed instance's address cannot be handed to its
        // replacement, which would pass for the same instance.
        const auto originalNode = channel (0).getSlotNode (1);
        auto* original = processorIn (0, 1);

        ASSERT_TRUE (drop (source, target, c.alt));
        EXPECT_TRUE (source.isDropAccepted());
        EXPECT_FALSE (target.isDragHovering());
        EXPECT_EQ (processorIn (c.targetChannel, c.targetSlot) == original, c.sameInstanceInTarget);
        EXPECT_NEAR (gainIn (c.targetChannel, c.targetSlot), 0.3f, 1.0e-4f) << "the state goes along";
        EXPECT_TRUE (channel (c.targetChannel).slots[(size_t) c.targetSlot].bypassed) << "and the bypass";
        EXPECT_EQ (channel (0).getSlotNode (1) != nullptr, c.sourceKept);
        if (c.sourceKept)
        {
            EXPECT_EQ (processorIn (0, 1), original);
        }
        EXPECT_EQ (alerts.size(), 0);
    }
}

// A move empties its source only once the target has the plug-in: a load
// refused on the way (here the plug-in went on the user blacklist after it
// was loaded) leaves the dragged one where it was, with its settings, and
// the log says so.
TEST_F (SlotDrag, AMoveWhoseLoadFailsLeavesThePlugInWhereItWas)
{
    auto& source = slotOf (0, 1);
    auto& target = slotOf (1, 2);
    load (0, 1, gain, 0.3f);
    auto* original = processorIn (0, 1);

    engine->scanManager.setUserBlacklisted (gain, true);
    ASSERT_TRUE (drop (source, target, false));
    pumpMessages (200);
    EXPECT_EQ (processorIn (1, 2), nullptr) << "the target did not load it";
    EXPECT_EQ (processorIn (0, 1), original) << "the source keeps it";
    EXPECT_NEAR (gainIn (0, 1), 0.3f, 1.0e-4f);
    EXPECT_TRUE (log.contains ("ZQCorvane: '" + gain.name + "' was not moved: it stays in slot 2 of channel '"))
        << log.text();

    // Once the target can take it, the move empties the source.
    engine->scanManager.setUserBlacklisted (gain, false);
    ASSERT_TRUE (drop (source, target, false));
    pumpMessages (200);
    EXPECT_NE (processorIn (1, 2), nullptr);
    EXPECT_NEAR (gainIn (1, 2), 0.3f, 1.0e-4f);
    EXPECT_EQ (processorIn (0, 1), nullptr);
}

TEST_F (SlotDrag, APressStartsADragOnlyAfterFivePixelsAndOnlyOnALoadedSlot)
{
    DragHost host;
    host.setSize (150, 160);
    auto& loaded = slotOf (0, 0);
    auto& emptySlot = slotOf (0, 1);
    host.addAndMakeVisible (loaded);
    host.addAndMakeVisible (emptySlot);
    emptySlot.setTopLeftPosition (0, 80);
    load (0, 0, gain);

    struct Case
    {
        juce::Point<int> moved;
        bool drags; // and so the release opens no editor
    };
    const Case cases[] { { { 4, 0 }, false }, { { 3, 3 }, false }, { { 5, 0 }, true }, { { 3, 4 }, true },
                         { { -4, -3 }, true } };
    const juce::Point<int> press { 40, 12 };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.moved.toString());
        windows.windows.clear();
        loaded.mouseDown (mouseAt (loaded, press, press));
        loaded.mouseDrag (mouseAt (loaded, press + c.moved, press));
        loaded.mouseUp (mouseAt (loaded, press + c.moved, press));
        EXPECT_EQ (windows.windows.size(), c.drags ? 0u : 1u);
    }

    // An empty slot never drags, but takes drops and shows the hover.
    EXPECT_TRUE (emptySlot.isInterestedInDragSource ({ SlotComponent::dragDescription, &loaded, {} }));
    EXPECT_FALSE (loaded.isInterestedInDragSource ({ SlotComponent::dragDescription, &loaded, {} }));
    EXPECT_FALSE (loaded.isInterestedInDragSource ({ SlotComponent::dragDescription, &host, {} }));
    const auto hoverColour = [&] { return emptySlot.createComponentSnapshot ({ 0, 0, 150, 80 }).getPixelAt (2, 40); };
    emptySlot.itemDragEnter ({ SlotComponent::dragDescription, &loaded, {} });
    EXPECT_EQ (hoverColour(), juce::Colour (SlotComponent::dropHoverColour));
    emptySlot.itemDragExit ({ SlotComponent::dragDescription, &loaded, {} });
    EXPECT_NE (hoverColour(), juce::Colour (SlotComponent::dropHoverColour));
}

TEST_F (SlotDrag, AltCountsWhenTheDropHappensNotWhenTheDragStarted)
{
    auto& source = slotOf (0, 0);
    auto& target = slotOf (1, 0);
    load (0, 0, gain, 0.6f);

    // The drag started with Alt held; it was let go before the drop.
    KeyModifiers::Fake heldAtStart (juce::ModifierKeys::altModifier);
    ASSERT_TRUE (drop (source, target, false));
    EXPECT_EQ (channel (0).getSlotNode (0), nullptr) << "a move";
    EXPECT_NEAR (gainIn (1, 0), 0.6f, 1.0e-4f);
}

TEST_F (SlotDrag, ARoutedSlotIsNotSwappedOverAnotherPlugIn)
{
    auto& routed = slotOf (0, 0);
    auto& occupied = slotOf (0, 2);
    auto& emptySlot = slotOf (0, 4);
    load (0, 0, sidechain);
    load (0, 2, gain, 0.2f);
    ASSERT_EQ (channel (0).setSidechainSource (0, { 1, RackChannel::tapInput }), "");
    auto* target = processorIn (0, 2);

    // Onto a loaded slot: refused and explained; nothing is lost.
    ASSERT_TRUE (drop (routed, occupied, false));
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts.last().title, "Slots not swapped");
    EXPECT_TRUE (alerts.last().notice) << "a refusal blocks nothing: Mute All stays in reach";
    EXPECT_EQ (processorIn (0, 2), target);
    EXPECT_EQ (channel (0).getSlotPluginName (0), sidechain.name);
    EXPECT_TRUE (routed.isDropAccepted()) << "no removal question follows";

    // Onto an empty slot: reloaded there with its route, the source emptied.
    ASSERT_TRUE (drop (routed, emptySlot, false));
    EXPECT_EQ (channel (0).getSlotPluginName (4), sidechain.name);
    EXPECT_EQ (channel (0).slots[4].scSource, 1);
    EXPECT_EQ (channel (0).getSlotNode (0), nullptr);
    EXPECT_EQ (alerts.size(), 1);
}

TEST_F (SlotDrag, LiveModeRefusesAMoveThatWouldAddLatencyAndChangesNothing)
{
    engine->scanManager.setLatencySamples (latency, 64);
    auto& source = slotOf (0, 0);
    auto& target = slotOf (1, 1);
    load (0, 0, latency);
    load (1, 1, gain, 0.4f);
    auto* before = processorIn (1, 1);
    engine->performanceMode.setMode (PerformanceMode::Live);

    for (bool alt : { false, true })
    {
        ASSERT_TRUE (drop (source, target, alt));
        ASSERT_GT (alerts.size(), 0);
        EXPECT_EQ (alerts.last().title, "Can't load in Live Mode");
        EXPECT_EQ (processorIn (1, 1), before);
        EXPECT_EQ (channel (0).getSlotPluginName (0), latency.name);
        EXPECT_TRUE (source.isDropAccepted());
    }
}

// A plug-in with a sidechain route does not swap places: dropped onto an
// empty slot of its channel, a copy loads there and the source is emptied.
// In Live Mode that copy is weighed like any load: while both ran the channel
// would carry the plug-in's latency twice, and its reserve would keep it
// doubled after the source went.
TEST_F (SlotDrag, ARealDragOfARoutedSlotOntoAnEmptySlotInLiveModeKeepsTheChannelLatency)
{
    const char* display = std::getenv ("DISPLAY");
    ASSERT_NE (display, nullptr);
    WindowManager manager (display);
    DragHost host;
    auto& routed = slotOf (0, 0);
    auto& emptySlot = slotOf (0, 2);
    placeInHost (host, routed, { 0, 0, 150, 80 }, emptySlot, { 0, 166, 150, 80 });
    engine->scanManager.setLatencySamples (latency, 64);
    load (0, 0, latency);
    ASSERT_EQ (channel (0).setSidechainSource (0, { 1, RackChannel::tapInput }), "");
    const auto routedNode = channel (0).slots[0].nodeId;
    const auto channelLatency = [&] {
        int total = channel (0).graph->paddingDelay;
        for (int s = 0; s < RackChannel::numSlots; ++s)
            if (auto* processor = processorIn (0, s))
                total += processor->getLatencySamples();
        return total;
    };
    ASSERT_EQ (channelLatency(), 64);
    ASSERT_TRUE (showAndFocus (host));
    const auto from = screenCentre (routed).translated (0, -20); // above the button row
    const auto to = screenCentre (emptySlot).translated (0, -20);

    engine->performanceMode.setMode (PerformanceMode::Live);
    ASSERT_TRUE (XInput::drag (from, to, 16));
    int refusal = -1;
    ASSERT_TRUE (runMessagesUntil ([&] { return (refusal = alerts.newestTitled ("Can't load in Live Mode")) >= 0; }))
        << log.text();
    EXPECT_EQ (alerts[refusal].message, RackChannel::liveRefusalAddsLatency);
    ASSERT_TRUE (waitForLoads());
    pumpMessages (300);
    EXPECT_TRUE (routed.isDropAccepted());
    EXPECT_EQ (channel (0).slots[0].nodeId, routedNode) << "the routed plug-in stays where it was";
    EXPECT_EQ (channel (0).slots[0].scSource, 1) << "with its route";
    EXPECT_EQ (channel (0).getSlotNode (2), nullptr) << "no second copy";
    EXPECT_EQ (channelLatency(), 64) << "the channel's latency stays L, not 2L";
    for (auto& s : slots)
        s->refresh();
    saveWindowImage (host, "routed-slot-after-refused-live-move");

    // In Config Mode the same drag moves it, route and all.
    engine->performanceMode.setMode (PerformanceMode::Config);
    settleMessages (20);
    ASSERT_TRUE (XInput::drag (from, to, 16));
    ASSERT_TRUE (runMessagesUntil ([&] { return channel (0).getSlotNode (0) == nullptr; })) << log.text();
    EXPECT_EQ (channel (0).getSlotPluginName (2), latency.name);
    EXPECT_EQ (channel (0).slots[2].scSource, 1);
    EXPECT_EQ (channelLatency(), 64);
}

TEST_F (SlotDrag, ADragNoSlotTookAsksToRemoveThePlugIn)
{
    MainComponent main (*engine);
    auto& source = slotOf (0, 0);
    auto& other = slotOf (0, 1);
    load (0, 0, gain);
    const juce::DragAndDropTarget::SourceDetails details (SlotComponent::dragDescription, &source, {});

    main.dragOperationEnded (details);
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts.last().title, "Remove plugin?");
    ASSERT_TRUE (alerts.answerLast (1)); // "Cancel"
    EXPECT_EQ (channel (0).getSlotPluginName (0), gain.name);

    // Taken by a slot (even a refused one): no question.
    ASSERT_TRUE (drop (source, source, false) == false) << "a slot never takes its own drag";
    channel (0).loadPluginIntoSlot (1, gain, {}, false);
    ASSERT_TRUE (waitForLoads());
    ASSERT_TRUE (drop (source, other, true));
    main.dragOperationEnded (details);
    EXPECT_EQ (alerts.size(), 1);

    // Not a slot, or an empty one: nothing.
    const juce::DragAndDropTarget::SourceDetails fromElsewhere ("zq-chan-reorder", &main, {});
    main.dragOperationEnded (fromElsewhere);
    auto& emptySlot = slotOf (1, 0);
    main.dragOperationEnded ({ SlotComponent::dragDescription, &emptySlot, {} });
    EXPECT_EQ (alerts.size(), 1);
}

TEST_F (SlotDrag, ARealDragLetGoOverNoSlotAsksToRemoveThePlugIn)
{
    MainComponent main (*engine);
    auto& source = slotOf (0, 0);
    main.addAndMakeVisible (source);
    source.setBounds (600, 300, 150, 80);
    load (0, 0, gain);
    ASSERT_TRUE (showAndFocus (main));

    const auto from = screenCentre (source).translated (0, -20);
    const auto overToolbar = main.getScreenPosition() + juce::Point<int> (600, 12);
    ASSERT_TRUE (XInput::drag (from, overToolbar, 16));
    // The main window may tell of other things meanwhile (audio dropouts).
    int question = -1;
    ASSERT_TRUE (runMessagesUntil ([&] { return (question = alerts.newestTitled ("Remove plugin?")) >= 0; }));
    ASSERT_TRUE (alerts.answer (question, 0));
    EXPECT_TRUE (runMessagesUntil ([&] { return channel (0).getSlotNode (0) == nullptr; }));
    main.removeChildComponent (&source);
}

TEST_F (SlotDrag, ARealDragWithAltHeldCopiesIntoTheOtherChannel)
{
    DragHost host;
    auto& source = slotOf (0, 0);
    auto& target = slotOf (1, 3);
    placeInHost (host, source, { 0, 0, 150, 80 }, target, { 170, 0, 150, 80 });
    load (0, 0, gain, 0.7f);
    ASSERT_TRUE (showAndFocus (host));

    ASSERT_TRUE (XInput::key ("shift")); // a fresh X server loses its first key event
    ASSERT_TRUE (XInput::keyDown ("alt"));
    const auto from = screenCentre (source).translated (0, -20); // above the button row
    const auto to = screenCentre (target).translated (0, -20);
    const bool dragged = XInput::drag (from, to, 16);
    ASSERT_TRUE (XInput::keyUp ("alt"));
    ASSERT_TRUE (dragged);

    ASSERT_TRUE (runMessagesUntil ([&] { return channel (1).getSlotNode (3) != nullptr; }));
    ASSERT_TRUE (waitForLoads());
    EXPECT_NEAR (gainIn (1, 3), 0.7f, 1.0e-4f);
    EXPECT_NEAR (gainIn (0, 0), 0.7f, 1.0e-4f) << "a copy leaves the source";
    EXPECT_TRUE (source.isDropAccepted());
    EXPECT_EQ (windows.windows.size(), 0u) << "the press that dragged opened no editor";
}
} // namespace
} // namespace zq::test
