// What the windows rely on: the node-removed hook runs outside the engine
// lock and names a quarantined plug-in; every replacement of the channel
// list is announced before and after; restores and copies say which slots did
// not get their plug-in and why; and what a reader assumed of a hand-edited
// channel is logged.

#include "LoadRoadSupport.h"

#include "engine/InternalProcessor.h"
#include "services/Alerts.h"
#include "engine/SnapshotManager.h"

#include <thread>

namespace zq::test
{
namespace
{
// One call of the node-removed hook, as this test recorded it.
struct Removal
{
    juce::uint32 node = 0;
    bool quarantined = false;
    bool engineLockFree = false; // another thread could take the engine lock meanwhile

    // Compares all three fields, so EXPECT_EQ over a vector checks the order of removals, the
    // quarantine flag and the lock state of each one.
    bool operator== (const Removal& other) const
    {
        return node == other.node && quarantined == other.quarantined && engineLockFree == other.engineLockFree;
    }
};

// Lets gtest print a readable value on failure; a held lock is spelled in capitals so it stands
// out.
std::ostream& operator<< (std::ostream& out, const Removal& r)
{
    return out << "{node " << r.node << (r.quarantined ? ", quarantined" : "") << (r.engineLockFree ? ", lock free" : ", LOCK HELD") << "}";
}

// juce::CriticalSection is re-entrant, so a tryEnter from the calling thread would succeed even
// while it holds the lock. The attempt is therefore made on a second thread. tryEnter does not
// block, so join returns at once either way, and taken is only read after the thread has finished.
bool lockIsFreeForAnotherThread (const juce::CriticalSection& lock)
{
    bool taken = false;
    std::thread other ([&]
    {
        if (lock.tryEnter())
        {
            taken = true;
            lock.exit();
        }
    });
    other.join();
    return taken;
}

// Stands for a plug-in whose code faulted. Not one of the kit's modules: a
// quarantined instance is never destroyed, and a module whose instance
// outlives the test would be unloaded under its own threads at shutdown.
class FaultedStandIn : public InternalProcessor
{
public:
    FaultedStandIn()
        : InternalProcessor (BusesProperties().withInput ("In", juce::AudioChannelSet::stereo())
                                                .withOutput ("Out", juce::AudioChannelSet::stereo()))
    {
    }

    const juce::String getName() const override { return "Faulted stand-in"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
};

class RackServices : public RackFixture
{
protected:
    // Records, for each removed node, its uid, the quarantine flag, and whether another thread
    // could take the engine's callback lock at that moment.
    void watchRemovals()
    {
        engine->onPluginNodeRemoved = [this] (juce::AudioProcessorGraph::NodeID id, bool quarantined)
        {
            removals.push_back ({ id.uid, quarantined, lockIsFreeForAnotherThread (engine->getCallbackLock()) });
        };
    }

    std::vector<Removal> removals;
};

TEST_F (RackServices, TheNodeRemovedHookRunsOutsideTheEngineLockAndNamesAQuarantinedPlugin)
{
    makeEngine (4, 4);
    engine->addChannel (2);
    engine->addChannel (2);
    for (int slot = 0; slot < 2; ++slot)
        ASSERT_TRUE (insertTestPlugin (*engine, 0, slot, "ZQ Test Gain"));
    ASSERT_TRUE (channel (0).insertPluginInstance (2, std::make_unique<FaultedStandIn>(), {}));
    ASSERT_TRUE (insertTestPlugin (*engine, 1, 4, "ZQ Test Gain"));
    // The node ids are read up front, because the steps below empty or refill these slots.
    const auto node = [this] (int c, int s) { return channel (c).slots[(size_t) s].nodeId; };
    const auto unloaded = node (0, 0), replaced = node (0, 1), quarantined = node (0, 2), removedWithChannel = node (1, 4);
    // A raw pointer to the quarantined processor is kept, to show at the end that quarantine
    // leaves it alive.
    auto* quarantinedPlugin = channel (0).getSlotNode (2)->getProcessor();
    // The hook is installed only after setup, so the inserts above record nothing.
    watchRemovals();

    // Four kinds of removal in this order: an unload, a replacement by loading into the occupied
    // slot 1, a quarantine, and a whole channel going with its slot.
    channel (0).unloadSlot (0);
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 1, "ZQ Test Gain"));
    channel (0).quarantineSlot (2);
    ASSERT_TRUE (engine->removeChannel (1));

    // All four must run with the lock free, and only the quarantined node carries the flag.
    const std::vector<Removal> expected {
        { unloaded, false, true },
        { replaced, false, true },
        { quarantined, true, true },
        { removedWithChannel, false, true },
    };
    EXPECT_EQ (removals, expected);
    EXPECT_EQ (channel (0).getSlotNode (2), nullptr);
    EXPECT_EQ (quarantinedPlugin->getName(), "Faulted stand-in") << "a quarantined plug-in stays alive";
    // The hook captures this fixture and its vector, so it is cleared before the fixture goes
    // away.
    engine->onPluginNodeRemoved = nullptr;
}

TEST_F (RackServices, EveryReplacementOfTheChannelListIsAnnouncedBeforeAndAfter)
{
    makeEngine (4, 4);
    std::vector<juce::String> heard;
    // Each hook records the channel count when it runs, so "before" shows the old list and "after"
    // shows the new one.
    engine->onChannelListReplaced = [&] { heard.push_back ("before " + juce::String ((int) engine->channels.size())); };
    engine->onChannelListRebuilt = [&] { heard.push_back ("after " + juce::String ((int) engine->channels.size())); };

    // The expected list holds only one pair, so adding a channel announces nothing and
    // removeAllChannels announces its change from 1 to 0.
    engine->addChannel (2);
    engine->removeAllChannels();
    EXPECT_EQ (heard, (std::vector<juce::String> { "before 1", "after 0" }));

    heard.clear();
    // Restoring a two-channel rack announces once: before, with the list as it stood at 0, and
    // after, with both channels.
    const auto rack = juce::parseXML ("<Rack><Channel type=\"stereo\"/><Channel type=\"mono\"/></Rack>");
    ASSERT_TRUE (engine->restoreFromXml (*rack));
    EXPECT_EQ (heard, (std::vector<juce::String> { "before 0", "after 2" })) << "the views rebuild once, with every channel";

    // A snapshot of another layout replaces the list; one of the same
    // layout changes the channels in place and announces nothing.
    SnapshotManager snapshots (*engine);
    // The snapshot holds the two-channel layout, so the third channel added next makes the current
    // layout differ from it.
    snapshots.captureSnapshot ("two");
    engine->addChannel (1);
    heard.clear();
    Alerts::Recorder alerts;
    // A recall that would remove a channel returns false and raises a question through Alerts.
    // Nothing is announced until that question is answered.
    ASSERT_FALSE (snapshots.recallSnapshot (0)) << "it removes a channel: asked first";
    EXPECT_TRUE (heard.empty());
    ASSERT_TRUE (alerts.answerLast (0)); // "Recall"
    // Answering with button 0 performs the recall, which replaces the three-channel list with two
    // channels.
    EXPECT_EQ (heard, (std::vector<juce::String> { "before 3", "after 2" }));
    heard.clear();
    // The layout now matches the snapshot, so the recall goes through at once and changes the
    // channels in place without an announcement.
    ASSERT_TRUE (snapshots.recallSnapshot (0));
    EXPECT_TRUE (heard.empty());

    // With nothing pending the after-announcement stays silent.
    engine->announceChannelListRebuilt();
    EXPECT_TRUE (heard.empty());
}

TEST_F (RackServices, WhatAReaderAssumedOfAHandEditedChannelIsLogged)
{
    makeEngine (8, 8);
    CapturedLog log;
    // The hand-edited rack has a channel without a type, a type spelled "Stereo", a duplicated
    // name attribute, and two Slot elements that both resolve to index 1. The second of these has
    // index listed twice, and the first value, 1, is used.
    const auto rack = juce::parseXML ("<Rack><Channel name=\"untyped\"/><Channel type=\"Stereo\"/>"
                                      "<Channel type=\"mono\" name=\"a\" name=\"b\">"
                                      "<Slot index=\"1\" scSource=\"0\"/><Slot index=\"1\" index=\"2\" scSource=\"1\"/>"
                                      "</Channel></Rack>");
    ASSERT_TRUE (engine->restoreFromXml (*rack));

    // The reading stays as it was: mono for both, the first of two
    // attributes, the last of two slot elements.
    ASSERT_EQ (engine->channels.size(), 3u);
    // The untyped channel and the "Stereo" one are both read as mono, with one channel each.
    EXPECT_EQ (channel (0).numChannels, 1);
    EXPECT_EQ (channel (1).numChannels, 1);
    EXPECT_EQ (channel (2).name, "a");
    // Both slot elements are applied in document order, so the second one's scSource of 1 is what
    // remains.
    EXPECT_EQ (channel (2).slots[1].scSource, 1);

    // Log lines number slots from one, so index 1 appears as "slot 2".
    EXPECT_TRUE (log.hasLine ("RackChannel::restoreFromXml: channel has no type; read as mono")) << log.text();
    EXPECT_TRUE (log.hasLine ("RackChannel::restoreFromXml: channel type \"Stereo\" is neither \"stereo\" nor \"mono\"; "
                              "read as mono")) << log.text();
    EXPECT_TRUE (log.hasLine ("RackChannel: Channel element has the attribute 'name' more than once; "
                              "the first one is used")) << log.text();
    EXPECT_TRUE (log.hasLine ("RackChannel: slot 2 - Slot element has the attribute 'index' more than once; "
                              "the first one is used")) << log.text();
    EXPECT_TRUE (log.hasLine ("RackChannel: slot 2 is listed more than once; each is applied in document order, "
                              "the last one wins")) << log.text();
}

//==============================================================================
// Per-slot outcomes, through the real load road.

class SlotOutcomes : public LoadRoadFixture
{
protected:
    using Outcome = RackChannel::SlotOutcome;

    RackChannel::SlotOutcomeCallback collect()
    {
        // Every finished load, successful or not, is appended to finished.
        return [this] (const Outcome& outcome) { finished.push_back (outcome); };
    }

    // Runs the message loop until count outcomes have arrived, then settles it so any later
    // callbacks land. The result says whether the count was reached, not whether it was exceeded.
    bool waitForOutcomes (size_t count)
    {
        const bool all = runMessageLoopUntil ([&] { return finished.size() >= count; });
        settleMessageLoop();
        return all;
    }

    // Builds a single-line Slot element without an XML header, made of the index and the
    // description's PLUGIN element, so it can be spliced into channel XML.
    static juce::String slotXml (int index, const juce::PluginDescription& description)
    {
        auto slot = std::make_unique<juce::XmlElement> ("Slot");
        slot->setAttribute ("index", index);
        slot->addChildElement (description.createXml().release());
        return slot->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
    }

    std::vector<Outcome> finished;
};

TEST_F (SlotOutcomes, AChannelRestoreTellsWhichSlotsDidNotLoadAndWhy)
{
    engine->addChannel (2);
    const auto gain = known ("ZQ Test Gain");
    const auto latency = known ("ZQ Test Latency");
    catalogue->setUserBlacklisted (latency, true);

    // Slot 0 holds the gain, slot 1 a PLUGIN element with only the name "Broken", slot 3 the
    // blacklisted latency plug-in, and slot 4 an empty Slot element.
    const auto element = juce::parseXML ("<Channel type=\"stereo\">" + slotXml (0, gain)
                                         + "<Slot index=\"1\"><PLUGIN name=\"Broken\"/></Slot>"
                                         + slotXml (3, latency) + "<Slot index=\"4\"/></Channel>");
    ASSERT_NE (element, nullptr);

    RackChannel::SlotRestoreReport report;
    ASSERT_TRUE (channel (0).restoreFromXml (*element, &report, collect()));

    // Slot 1 fails while the call runs and is reported at once. The empty slot 4 is neither a
    // failure nor a load, so loadingSlots holds only 0 and 3.
    ASSERT_EQ (report.failures.size(), 1u) << "known when the call returned";
    EXPECT_EQ (report.failures[0].slot, 1);
    EXPECT_EQ (report.failures[0].pluginName, "Broken");
    EXPECT_EQ (report.failures[0].error, "PLUGIN element without a name or file");
    EXPECT_EQ (report.loadingSlots, (std::vector<int> { 0, 3 }));

    // Load outcomes arrive later and in no fixed order, so they are sorted by slot before
    // checking.
    ASSERT_TRUE (waitForOutcomes (2));
    ASSERT_EQ (finished.size(), 2u) << "one outcome per started load";
    std::sort (finished.begin(), finished.end(), [] (auto& a, auto& b) { return a.slot < b.slot; });
    EXPECT_EQ (finished[0].slot, 0);
    EXPECT_TRUE (finished[0].loaded()) << finished[0].error;
    EXPECT_EQ (finished[1].slot, 3);
    EXPECT_EQ (finished[1].pluginName, "ZQ Test Latency");
    // The blacklist refuses the latency plug-in at load time rather than while parsing. The log
    // names it as slot 4, one-based, for index 3.
    EXPECT_TRUE (finished[1].error.contains ("on the Blacklist")) << finished[1].error;
    EXPECT_TRUE (log.contains ("RackChannel: slot 4 - 'ZQ Test Latency' not loaded while restoring rack: ")) << log.text();
    EXPECT_NE (channel (0).getSlotNode (0), nullptr);
    EXPECT_EQ (channel (0).getSlotNode (3), nullptr);
}

TEST_F (SlotOutcomes, ASlotRestoreAndACopyTellTheirFailuresToo)
{
    engine->addChannel (2);
    engine->addChannel (2);
    const auto gain = known ("ZQ Test Gain");
    const auto latency = known ("ZQ Test Latency");

    RackChannel::SlotRestoreReport refused;
    // restoreSlotFromXml, unlike a channel restore, counts an element without PLUGIN as a failure.
    // An index of 7 is refused as invalid. Both failures go into the same report in call order,
    // and neither starts a load.
    EXPECT_FALSE (channel (1).restoreSlotFromXml (2, *juce::parseXML ("<Slot index=\"2\"/>"), &refused, collect()));
    EXPECT_FALSE (channel (1).restoreSlotFromXml (7, *juce::parseXML (slotXml (0, gain)), &refused, collect()));
    ASSERT_EQ (refused.failures.size(), 2u);
    EXPECT_EQ (refused.failures[0].slot, 2);
    EXPECT_EQ (refused.failures[0].error, "no PLUGIN element");
    EXPECT_EQ (refused.failures[1].error, "Invalid slot index");
    EXPECT_TRUE (refused.loadingSlots.empty());

    // load returns error text, and an empty text means the plug-in loaded.
    ASSERT_EQ (load (channel (0), 0, gain).text, "");
    ASSERT_EQ (load (channel (0), 3, latency).text, "");
    // The plug-in is blacklisted after channel 0 already holds it, so only the fresh load started
    // by the copy fails.
    catalogue->setUserBlacklisted (latency, true);

    RackChannel::SlotRestoreReport report;
    // A copy reports no failures while it runs; both occupied slots start loads, and the latency
    // one fails later.
    channel (1).copySlotsFrom (channel (0), &report, collect());
    EXPECT_TRUE (report.failures.empty());
    EXPECT_EQ (report.loadingSlots, (std::vector<int> { 0, 3 }));
    ASSERT_TRUE (waitForOutcomes (2));
    ASSERT_EQ (finished.size(), 2u);
    std::sort (finished.begin(), finished.end(), [] (auto& a, auto& b) { return a.slot < b.slot; });
    EXPECT_TRUE (finished[0].loaded());
    EXPECT_EQ (finished[1].slot, 3);
    EXPECT_TRUE (finished[1].error.contains ("on the Blacklist")) << finished[1].error;
}

TEST_F (SlotOutcomes, AMissingPluginFileIsLoggedAndReportedForItsSlot)
{
    engine->addChannel (2);
    const auto gain = known ("ZQ Test Gain");

    // Once in a VST3 folder but never catalogued, and catalogued but since
    // removed from its folder.
    auto inFolder = gain;
    // A path in the search folder that was never added to the known list.
    inFolder.fileOrIdentifier = searchFolder().getChildFile ("Removed Gain.vst3").getFullPathName();
    auto catalogued = gain;
    catalogued.fileOrIdentifier = searchFolder().getChildFile ("Catalogued Gain.vst3").getFullPathName();
    // The unique ids are raised by one, so the known list keeps this as an entry separate from the
    // real gain.
    catalogued.uniqueId = gain.uniqueId + 1;
    catalogued.deprecatedUid = gain.deprecatedUid + 1;
    catalogue->getKnownPluginList().addType (catalogued);

    const auto element = juce::parseXML ("<Channel type=\"stereo\">" + slotXml (1, inFolder) + slotXml (2, catalogued)
                                         + "</Channel>");
    RackChannel::SlotRestoreReport report;
    ASSERT_TRUE (channel (0).restoreFromXml (*element, &report, collect()));
    ASSERT_TRUE (waitForOutcomes (2));
    ASSERT_EQ (finished.size(), 2u);
    std::sort (finished.begin(), finished.end(), [] (auto& a, auto& b) { return a.slot < b.slot; });

    const std::pair<int, juce::PluginDescription> expected[] = { { 1, inFolder }, { 2, catalogued } };
    for (size_t i = 0; i < 2; ++i)
    {
        const auto& [slot, description] = expected[i];
        EXPECT_EQ (finished[i].slot, slot);
        // Both cases fail with the same message built from their own path. The log names each slot
        // one-based and says the slot stays empty.
        EXPECT_EQ (finished[i].error, "Its file is missing: " + description.fileOrIdentifier);
        EXPECT_TRUE (log.hasLine ("RackChannel: slot " + juce::String (slot + 1)
                                  + " - 'ZQ Test Gain' not loaded while restoring rack: " + finished[i].error
                                  + " - the slot stays empty.")) << log.text();
        EXPECT_EQ (channel (0).getSlotNode (slot), nullptr);
    }
    // Both failed loads have left the engine's pending-load count, bringing it back to zero.
    EXPECT_EQ (engine->pendingLoadCount.load(), 0);
}
// A slot whose plug-in is missing keeps its stored element, but its route is
// the slot's own: renumbered when a channel before its source goes, dropped
// when its source goes, and written so.
TEST_F (SlotOutcomes, AMissingPluginsRouteIsRenumberedWithTheChannels)
{
    // Three stereo channels; channel 2's slot 1 takes its sidechain from channel 1's input.
    for (int c = 0; c < 3; ++c)
        engine->addChannel (2);
    auto removed = known ("ZQ Test Gain");
    removed.fileOrIdentifier = searchFolder().getChildFile ("Removed Gain.vst3").getFullPathName();
    auto slot = juce::parseXML (slotXml (1, removed));
    slot->setAttribute ("scSource", 1);
    slot->setAttribute ("scTap", "input");
    const auto element = juce::parseXML ("<Channel type=\"stereo\">" + slot->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()) + "</Channel>");
    ASSERT_TRUE (channel (2).restoreFromXml (*element, nullptr, collect()));
    ASSERT_TRUE (waitForOutcomes (1));
    // The file is missing, so the slot keeps its stored element and is marked missing rather than
    // emptied.
    ASSERT_TRUE (channel (2).slots[1].isMissing());

    // Saves the channel and reads the element at child index 1 of the result, where this test
    // expects the slot. It returns "source/tap", with "none" for an attribute that is absent.
    const auto storedRoute = [this] (int channelIndex)
    {
        const auto saved = channel (channelIndex).saveToXml();
        const auto* stored = saved->getChildElement (1);
        EXPECT_NE (stored->getChildByName ("PLUGIN"), nullptr) << "still the stored plug-in";
        return stored->getStringAttribute ("scSource", "none") + "/" + stored->getStringAttribute ("scTap", "none");
    };
    EXPECT_EQ (storedRoute (2), "1/input");

    // Removing channel 0 moves the restored channel from index 2 to 1 and renumbers its source
    // from 1 to 0.
    ASSERT_TRUE (engine->removeChannel (0));
    EXPECT_EQ (channel (1).slots[1].scSource, 0);
    EXPECT_EQ (storedRoute (1), "0/input") << "its source is channel 0 now";

    // The second removal takes away the source itself, so both route attributes disappear from the
    // saved slot while the slot stays missing.
    ASSERT_TRUE (engine->removeChannel (0));
    EXPECT_EQ (storedRoute (0), "none/none") << "its source is gone";
    EXPECT_TRUE (channel (0).slots[1].isMissing());
}

// The rack announces every change of its own; what a restore puts back,
// the loads it starts included, is no edit, and a change the user makes is.
TEST_F (SlotOutcomes, ARestoreIsAnnouncedButIsNoEdit)
{
    struct Heard : juce::ChangeListener
    {
        void changeListenerCallback (juce::ChangeBroadcaster*) override { ++messages; }
        int messages = 0;
    } heard;
    engine->addChannel (2);
    engine->addChangeListener (&heard);
    const auto gain = known ("ZQ Test Gain");
    // The edit count before the restore, for comparison.
    const auto edits = engine->getEditCount();

    {
        // The restore is marked only inside this scope, yet the load it started, which finishes
        // after the scope ends, must not count as an edit either.
        const EditAnnouncer::ScopedRestore restoring (*engine);
        const auto element = juce::parseXML ("<Channel type=\"stereo\" name=\"Stored\" muted=\"1\">"
                                             + slotXml (0, gain) + "</Channel>");
        ASSERT_TRUE (channel (0).restoreFromXml (*element, nullptr, collect()));
    }
    ASSERT_TRUE (waitForOutcomes (1));
    ASSERT_TRUE (finished[0].loaded()) << finished[0].error;
    EXPECT_GT (heard.messages, 0) << "announced";
    EXPECT_EQ (engine->getEditCount(), edits) << "the restore and its load are no edit";

    // An ordinary change to the channel counts as exactly one edit.
    channel (0).setMuted (false);
    EXPECT_EQ (engine->getEditCount(), edits + 1);
    engine->removeChangeListener (&heard);
}

} // namespace
} // namespace zq::test
