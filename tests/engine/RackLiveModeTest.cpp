// Live Mode never changes a channel's latency: a load that would add latency
// is refused on the load road, before it starts and again when its instance
// is ready, whichever road it came by; removing or replacing a plug-in keeps
// the latency the chain had through the graph's padding.

#include "LoadRoadSupport.h"

#include "engine/RackStateXml.h"
#include "engine/SnapshotManager.h"
#include "harness/StoredSlotRestore.h"
#include "services/Alerts.h"

namespace zq::test
{
namespace
{
class RackLiveMode : public LoadRoadFixture
{
protected:
    RackLiveMode() { engine->addChannel (2); }

    ~RackLiveMode() override
    {
        unsetenv ("ZQ_TEST_LATENCY_SAMPLES");
        unsetenv ("ZQ_TEST_LATENCY_FOLLOWS_STATE");
    }

    // A "ZQ Test Latency" instance reporting the given latency.
    juce::String loadLatency (int slot, int samples)
    {
        setenv ("ZQ_TEST_LATENCY_SAMPLES", juce::String (samples).toRawUTF8(), 1);
        return load (channel (0), slot, known ("ZQ Test Latency")).text;
    }

    void setReserve (int samples, int index = 0)
    {
        const juce::ScopedLock sl (engine->getCallbackLock());
        channel (index).graph->setLatencyReserve (samples);
    }

    // What the channel delays its signal by: its plug-ins plus the padding.
    int channelLatency (int index = 0)
    {
        int total = channel (index).graph->paddingDelay;
        for (int s = 0; s < RackChannel::numSlots; ++s)
            if (auto node = channel (index).getSlotNode (s))
                total += juce::jmax (0, node->getProcessor()->getLatencySamples());
        return total;
    }

    // The Slot element of a "ZQ Test Latency" of 64 samples, as the rack
    // writes it; the catalogue knows the plug-in's latency.
    std::unique_ptr<juce::XmlElement> latencySlotElement()
    {
        const int scratch = engine->addChannel (2);
        EXPECT_EQ (load (channel (scratch), 0, known ("ZQ Test Latency")).text, "");
        auto element = channel (scratch).saveSlotToXml (0);
        engine->removeChannel (scratch);
        return element;
    }

    static std::unique_ptr<juce::XmlElement> channelElementWith (const juce::XmlElement& slot)
    {
        auto element = std::make_unique<juce::XmlElement> (RackStateXml::channelTag);
        element->setAttribute ("type", "stereo");
        element->addChildElement (new juce::XmlElement (slot));
        return element;
    }

    // Waits until every load has ended and nothing more is posted.
    void settle()
    {
        EXPECT_TRUE (waitForPendingLoads());
        settleMessageLoop();
    }

    // Another plug-in as far as the catalogue is concerned.
    juce::PluginDescription otherPlugin (int catalogueLatency)
    {
        auto description = cachedDescription ("ZQ Test Latency");
        description.name = "ZQ Other " + juce::String (catalogueLatency);
        description.uniqueId = 1000 + catalogueLatency;
        if (catalogueLatency >= 0)
            catalogue->setLatencySamples (description, catalogueLatency);
        return description;
    }
};

TEST_F (RackLiveMode, TheLoadWarningSaysWhatALoadWouldDoToTheLatency)
{
    struct Case
    {
        const char* name;
        bool live;
        int reserve;         // the channel's latency reserve before
        int occupantLatency; // a plug-in in slot 0 with this latency; -1 none
        int incoming;        // the new plug-in's catalogue latency; -1 never measured
        const char* expected;
    };
    const Case cases[] = {
        { "ConfigModeNeverWarns", false, 0, -1, 256, "" },
        { "NeverMeasured", true, 0, -1, -1, "unknown" },
        { "NoLatency", true, 0, -1, 0, "" },
        { "MoreThanThePadding", true, 128, -1, 256, "high" },
        { "FitsIntoThePadding", true, 256, -1, 256, "" },
        { "FitsIntoThePaddingAndTheReplacedPlugin", true, 328, 200, 256, "" },
        { "MoreThanTheReplacedPluginAlone", true, 0, 200, 256, "high" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        mode.setMode (PerformanceMode::Config);
        channel (0).unloadSlot (0);
        setReserve (c.reserve);
        if (c.occupantLatency >= 0)
        {
            ASSERT_EQ (loadLatency (0, c.occupantLatency), "");
        }
        mode.setMode (c.live ? PerformanceMode::Live : PerformanceMode::Config);

        EXPECT_EQ (channel (0).getLiveLoadLatencyWarning (0, otherPlugin (c.incoming)), c.expected);
    }
    mode.setMode (PerformanceMode::Config);
}

TEST_F (RackLiveMode, OnlyZeroLatencyPluginsCountsCatalogueAndReportedLatency)
{
    EXPECT_TRUE (channel (0).hasOnlyZeroLatencyPlugins());

    const auto gain = known ("ZQ Test Gain");
    ASSERT_EQ (load (channel (0), 0, gain).text, "");
    EXPECT_TRUE (channel (0).hasOnlyZeroLatencyPlugins());

    catalogue->setLatencySamples (gain, 5); // a measurement the instance does not report
    EXPECT_FALSE (channel (0).hasOnlyZeroLatencyPlugins());
    catalogue->setLatencySamples (gain, 0);

    ASSERT_EQ (loadLatency (3, 64), "");
    EXPECT_FALSE (channel (0).hasOnlyZeroLatencyPlugins());
}

TEST_F (RackLiveMode, UnloadingKeepsTheLatencyOnlyInLiveMode)
{
    ASSERT_EQ (loadLatency (0, 64), "");
    ASSERT_EQ (loadLatency (1, 32), "");
    EXPECT_EQ (channelLatency(), 96);

    channel (0).unloadSlot (1);
    EXPECT_EQ (channelLatency(), 64) << "Config Mode lets the latency fall";
    EXPECT_EQ (channel (0).graph->latencyReserve, 0);

    mode.setMode (PerformanceMode::Live);
    log.clear();
    channel (0).unloadSlot (0);
    EXPECT_EQ (channelLatency(), 64);
    EXPECT_EQ (channel (0).graph->latencyReserve, 64);
    EXPECT_TRUE (log.hasLine ("[Latency] slot 1 quitado en Live - live=64 cached=32 -> reserva canal=64")) << log.text();
    mode.setMode (PerformanceMode::Config);
}

TEST_F (RackLiveMode, AReplacementWithLessLatencyKeepsTheChannelLatency)
{
    ASSERT_EQ (loadLatency (0, 200), "");
    EXPECT_EQ (channelLatency(), 200);

    mode.setMode (PerformanceMode::Live);
    const auto gain = known ("ZQ Test Gain");
    EXPECT_EQ (channel (0).getLiveLoadLatencyWarning (0, gain), "unknown");
    catalogue->setLatencySamples (gain, 0);
    ASSERT_EQ (channel (0).getLiveLoadLatencyWarning (0, gain), "");

    ASSERT_EQ (load (channel (0), 0, gain).text, "");
    EXPECT_EQ (channel (0).getSlotPluginName (0), "ZQ Test Gain");
    EXPECT_EQ (channelLatency(), 200) << "the padding takes over the replaced plug-in's latency";

    // And a plug-in that fits into that padding keeps it as well.
    catalogue->setLatencySamples (cachedDescription ("ZQ Test Latency"), 150);
    ASSERT_EQ (channel (0).getLiveLoadLatencyWarning (1, cachedDescription ("ZQ Test Latency")), "");
    ASSERT_EQ (loadLatency (1, 150), "");
    EXPECT_EQ (channelLatency(), 200);
    mode.setMode (PerformanceMode::Config);
}
// Whatever road a plug-in comes by, in Live Mode the load road weighs it: a
// channel that carries no latency takes none on, and a restored plug-in that
// is refused keeps its place and settings until Config Mode.
TEST_F (RackLiveMode, EveryRoadThatLandsAPluginIsWeighedByTheLoadRoad)
{
    const auto slotElement = latencySlotElement();
    ASSERT_NE (slotElement, nullptr);
    slotElement->setAttribute ("scSource", 0); // a sidechain from the first channel
    slotElement->setAttribute ("scTap", "input");
    const auto channelElement = channelElementWith (*slotElement);

    struct Road
    {
        const char* name;
        std::function<void (RackChannel&)> land;
        bool keptForConfigMode; // a stored plug-in: its record stays in the slot
    };
    juce::String pickerOutcome;
    const Road roads[] = {
        { "picker", [&] (RackChannel& c) {
              c.loadPluginIntoSlot (0, known ("ZQ Test Latency"), [&] (const juce::String& e) { pickerOutcome = e; }, true);
          }, false },
        { "slot drop, move or copy", [&] (RackChannel& c) {
              RackChannel::SlotRestoreReport report;
              EXPECT_FALSE (c.restoreSlotFromXml (0, *slotElement, &report)) << "refused at once";
              ASSERT_EQ (report.failures.size(), 1u);
              EXPECT_EQ (report.failures[0].error, RackChannel::liveRefusalAddsLatency);
              EXPECT_EQ (c.slots[0].scSource, -1) << "not even the route changes";
          }, false },
        { "channel restore", [&] (RackChannel& c) { c.restoreFromXml (*channelElement); }, true },
        { "snapshot recall", [&] (RackChannel& c) { c.applySnapshotXml (*channelElement); }, true },
        { "chain copy", [&] (RackChannel& c) {
              const int source = engine->addChannel (2);
              mode.setMode (PerformanceMode::Config);
              ASSERT_EQ (load (channel (source), 0, known ("ZQ Test Latency")).text, "");
              mode.setMode (PerformanceMode::Live);
              EXPECT_EQ (c.copySlotsFrom (channel (source)), RackChannel::liveRefusalAddsLatency);
          }, false },
    };

    for (const auto& road : roads)
    {
        SCOPED_TRACE (road.name);
        mode.setMode (PerformanceMode::Config);
        const int index = engine->addChannel (2);
        mode.setMode (PerformanceMode::Live);
        log.clear();

        road.land (channel (index));
        settle();

        EXPECT_EQ (channel (index).getSlotNode (0), nullptr);
        EXPECT_EQ (channelLatency (index), 0) << "the channel took no latency on";
        EXPECT_EQ (channel (index).slots[0].isMissing(), road.keptForConfigMode);
        EXPECT_EQ (channel (index).slots[0].heldForConfigMode, road.keptForConfigMode);
        EXPECT_EQ (engine->pendingLoadCount.load(), 0);
        EXPECT_TRUE (log.text().contains ("in Live Mode: " + juce::String (RackChannel::liveRefusalAddsLatency)))
            << log.text();
    }
    EXPECT_EQ (pickerOutcome, RackChannel::liveRefusalAddsLatency);

    // A session or snapshot that brings a whole rack: its channels are new,
    // and none takes latency on.
    juce::XmlElement rack (RackStateXml::rackTag);
    rack.addChildElement (new juce::XmlElement (*channelElement));
    ASSERT_TRUE (engine->restoreFromXml (rack));
    settle();
    ASSERT_EQ (engine->channels.size(), 1u);
    EXPECT_EQ (channel (0).getSlotNode (0), nullptr);
    EXPECT_EQ (channelLatency (0), 0);
    EXPECT_TRUE (channel (0).slots[0].heldForConfigMode);

    // Back in Config Mode what Live Mode held back loads.
    mode.setMode (PerformanceMode::Config);
    channel (0).retryMissingSlots (true);
    settle();
    EXPECT_EQ (channel (0).getSlotPluginName (0), "ZQ Test Latency");
    EXPECT_EQ (channelLatency (0), 64);
    EXPECT_FALSE (channel (0).slots[0].isMissing());
}

// A missing plug-in tried again (a scan found its file) lands in Live Mode
// only when it fits, like any other load; refused, it waits for Config Mode.
TEST_F (RackLiveMode, AMissingPluginTriedAgainInLiveModeIsWeighedToo)
{
    const auto folder = juce::File (TestHome::path()).getChildFile ("held-plugins");
    folder.deleteRecursively();
    const auto bundle = folder.getChildFile ("ZQ Test Latency.vst3");
    ASSERT_TRUE (testPluginBundle ("ZQ Test Latency").copyDirectoryTo (bundle));
    auto moved = cachedDescription ("ZQ Test Latency");
    moved.fileOrIdentifier = bundle.getFullPathName();
    catalogue->getKnownPluginList().addType (moved);
    catalogue->setLatencySamples (moved, 64);

    const int source = engine->addChannel (2);
    ASSERT_EQ (load (channel (source), 0, moved).text, "");
    const auto element = channel (source).saveSlotToXml (0);
    engine->removeChannel (source);
    ASSERT_NE (element, nullptr);

    // Its file is away when the rack is restored: the slot keeps it missing.
    const auto away = folder.getChildFile ("away");
    ASSERT_TRUE (bundle.moveFileTo (away));
    restoreAsStoredSlot (channel (0), 0, *element);
    settle();
    ASSERT_TRUE (channel (0).slots[0].isMissing());
    EXPECT_FALSE (channel (0).slots[0].heldForConfigMode);

    ASSERT_TRUE (away.moveFileTo (bundle));
    mode.setMode (PerformanceMode::Live);
    channel (0).retryMissingSlots();
    settle();
    EXPECT_EQ (channel (0).getSlotNode (0), nullptr);
    EXPECT_EQ (channelLatency(), 0);
    EXPECT_TRUE (channel (0).slots[0].heldForConfigMode) << "now it only waits for Config Mode";

    mode.setMode (PerformanceMode::Config);
    channel (0).retryMissingSlots (true);
    settle();
    EXPECT_EQ (channelLatency(), 64);
    folder.deleteRecursively();
}

// A load weighed in Config Mode, or weighed by a catalogue that was wrong,
// is weighed again with what its instance reports when it is ready.
TEST_F (RackLiveMode, ALoadIsWeighedAgainWhenItsInstanceIsReady)
{
    struct Case
    {
        const char* name;
        int catalogueLatency; // what the request is weighed by
        int reserve;          // the padding the channel carries
        bool liveBeforeRequest;
        bool lands;
    };
    const Case cases[] = {
        { "StartedInConfigModeLandsInLiveMode", 64, 0, false, false },
        { "TheCatalogueSaidItAddsNothing", 0, 0, true, false },
        { "ThePaddingTakesItUp", 64, 64, false, true },
    };

    const auto plugin = known ("ZQ Test Latency"); // reports 64 samples
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        mode.setMode (PerformanceMode::Config);
        channel (0).unloadSlot (0);
        setReserve (c.reserve);
        catalogue->setLatencySamples (plugin, c.catalogueLatency);
        const int before = channelLatency();

        auto outcome = std::make_shared<juce::String> ("none");
        mode.setMode (c.liveBeforeRequest ? PerformanceMode::Live : PerformanceMode::Config);
        channel (0).loadPluginIntoSlot (0, plugin, [outcome] (const juce::String& e) { *outcome = e; }, false);
        mode.setMode (PerformanceMode::Live); // before the instance is made
        settle();

        EXPECT_EQ (*outcome, c.lands ? juce::String() : juce::String (RackChannel::liveRefusalAddsLatency));
        EXPECT_EQ (channel (0).getSlotNode (0) != nullptr, c.lands);
        EXPECT_EQ (channelLatency(), before) << "the channel's latency did not change";
    }
    mode.setMode (PerformanceMode::Config);
}

// A plug-in whose latency follows its settings (look-ahead, linear phase):
// fresh it reports 64 samples, with its stored settings 256. Weighed before
// that state arrived, it passed a channel padded by 64 and then grew the
// channel's latency to 256 on stage. Every road that brings a stored slot
// gives it its state first.
TEST_F (RackLiveMode, AStoredPluginIsWeighedWithTheStateItWillPlayWith)
{
    setenv ("ZQ_TEST_LATENCY_FOLLOWS_STATE", "1", 1);
    setenv ("ZQ_TEST_LATENCY_SAMPLES", "256", 1);
    const auto slotElement = latencySlotElement();
    ASSERT_NE (slotElement, nullptr);
    unsetenv ("ZQ_TEST_LATENCY_SAMPLES");
    const auto channelElement = channelElementWith (*slotElement);
    const auto plugin = cachedDescription ("ZQ Test Latency");

    struct Road
    {
        const char* name;
        std::function<void (RackChannel&)> land;
        bool keptForConfigMode;
    };
    const Road roads[] = {
        { "slot drop, move or copy", [&] (RackChannel& c) { c.restoreSlotFromXml (0, *slotElement); }, false },
        { "channel preset", [&] (RackChannel& c) {
              c.restoreFromXml (*channelElement, nullptr, {}, RackChannel::LiveChain::wholeChainMustFit);
          }, true },
        { "snapshot recall", [&] (RackChannel& c) { c.applySnapshotXml (*channelElement); }, true },
        { "chain copy", [&] (RackChannel& c) {
              const int source = engine->addChannel (2);
              mode.setMode (PerformanceMode::Config);
              ASSERT_TRUE (channel (source).restoreSlotFromXml (0, *slotElement));
              settle();
              ASSERT_EQ (channelLatency (source), 256);
              catalogue->setLatencySamples (plugin, 64);
              mode.setMode (PerformanceMode::Live);
              EXPECT_EQ (c.copySlotsFrom (channel (source)), "");
          }, false },
    };

    for (const auto& road : roads)
    {
        SCOPED_TRACE (road.name);
        mode.setMode (PerformanceMode::Config);
        catalogue->setLatencySamples (plugin, 64); // as measured when it was loaded fresh
        const int index = engine->addChannel (2);
        setReserve (64, index);
        mode.setMode (PerformanceMode::Live);
        log.clear();

        road.land (channel (index));
        settle();

        EXPECT_EQ (channelLatency (index), 64) << "the channel's latency grew on stage";
        EXPECT_EQ (channel (index).getSlotNode (0), nullptr);
        EXPECT_EQ (channel (index).slots[0].heldForConfigMode, road.keptForConfigMode);
        EXPECT_TRUE (log.text().contains ("in Live Mode: " + juce::String (RackChannel::liveRefusalAddsLatency)))
            << log.text();
    }

    // In Config Mode the same slot lands with its settings and their latency.
    mode.setMode (PerformanceMode::Config);
    const int index = engine->addChannel (2);
    ASSERT_TRUE (channel (index).restoreFromXml (*channelElement));
    settle();
    EXPECT_EQ (channelLatency (index), 256);
    EXPECT_EQ (catalogue->getLatencySamples (plugin), 256);
}

// A snapshot recalled onto a slot that holds the same plug-in gives the
// running instance its stored settings; here settings with 256 samples of
// latency for a plug-in that plays with 64. In Config Mode the channel takes
// the latency; in Live Mode only as far as the channel's padding takes it
// up, so the channel delays as before. Beyond that the slot keeps the
// settings it plays, the rest of the snapshot is recalled (the slot's
// bypass), and one notice names the slot.
TEST_F (RackLiveMode, ASnapshotRecalledOntoTheSamePluginNeverMakesTheChannelLaterOnStage)
{
    setenv ("ZQ_TEST_LATENCY_FOLLOWS_STATE", "1", 1);
    setenv ("ZQ_TEST_LATENCY_SAMPLES", "256", 1);
    const auto slotElement = latencySlotElement();
    ASSERT_NE (slotElement, nullptr);
    unsetenv ("ZQ_TEST_LATENCY_SAMPLES");
    slotElement->setAttribute ("bypassed", "1");
    juce::XmlElement stored (SnapshotManager::snapshotsTag);
    auto* snapshot = stored.createNewChildElement (SnapshotManager::snapshotTag);
    snapshot->setAttribute ("name", "Stage");
    snapshot->createNewChildElement (RackStateXml::rackTag)->addChildElement (channelElementWith (*slotElement).release());

    const struct
    {
        const char* name;
        bool live;
        int reserve;
        int channelLatencyBefore, channelLatencyAfter, pluginLatencyAfter;
        bool settingsKept;
    } cases[] = {
        { "Config Mode", false, 0, 64, 256, 256, false },
        { "Live Mode, the padding takes the settings' latency up", true, 256, 256, 256, 256, false },
        { "Live Mode, the settings would make the channel later", true, 64, 64, 64, 64, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        mode.setMode (PerformanceMode::Config);
        ASSERT_TRUE (engine->removeAllChannels());
        engine->addChannel (2);
        ASSERT_EQ (loadLatency (0, 64), "");
        auto* running = channel (0).getSlotNode (0)->getProcessor();
        setReserve (c.reserve);
        ASSERT_EQ (channelLatency(), c.channelLatencyBefore);
        SnapshotManager snapshots (*engine);
        ASSERT_TRUE (snapshots.restoreFromXml (stored));
        mode.setMode (c.live ? PerformanceMode::Live : PerformanceMode::Config);
        Alerts::Recorder alerts;
        log.clear();

        ASSERT_TRUE (snapshots.recallSnapshot (0));
        settle();

        ASSERT_NE (channel (0).getSlotNode (0), nullptr);
        EXPECT_EQ (channel (0).getSlotNode (0)->getProcessor(), running) << "the plug-in stayed in its slot";
        EXPECT_EQ (running->getLatencySamples(), c.pluginLatencyAfter);
        EXPECT_EQ (channelLatency(), c.channelLatencyAfter);
        EXPECT_TRUE (channel (0).slots[0].bypassed) << "the rest of the snapshot was recalled";
        const int notice = alerts.newestTitled ("Settings kept in Live Mode");
        ASSERT_EQ (notice >= 0, c.settingsKept);
        if (c.settingsKept)
        {
            EXPECT_EQ (alerts.size(), 1) << "one notice";
            EXPECT_TRUE (alerts[notice].message.contains ("Snapshot \"1. Stage\" was recalled")) << alerts[notice].message;
            EXPECT_TRUE (alerts[notice].message.contains ("\"" + channel (0).getDisplayName() + "\", slot 1 (ZQ Test Latency)"))
                << alerts[notice].message;
            EXPECT_TRUE (log.text().contains ("keeps the settings it plays in Live Mode")) << log.text();
        }
    }
    mode.setMode (PerformanceMode::Config);
}

// A reload replaces the plug-in it was asked for, never one that came into
// the slot while the fresh instance was being made.
TEST_F (RackLiveMode, AReloadReplacesOnlyThePluginItWasAskedFor)
{
    known ("ZQ Test Latency");
    ASSERT_EQ (load (channel (0), 0, known ("ZQ Test Gain")).text, "");
    const auto reloaded = channel (0).slots[0].nodeId;

    auto outcome = std::make_shared<juce::String> ("none");
    channel (0).reloadSlot (0, false, [outcome] (const juce::String& e) { *outcome = e; });
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 0, "ZQ Test Latency")); // a snapshot recalled meanwhile
    const auto arrived = channel (0).slots[0].nodeId;
    ASSERT_NE (arrived, reloaded);
    settle();

    EXPECT_EQ (*outcome, RackChannel::reloadTargetGone);
    EXPECT_EQ (channel (0).slots[0].nodeId, arrived);
    EXPECT_EQ (channel (0).getSlotPluginName (0), "ZQ Test Latency");

    // Asked for the plug-in it finds, it reloads as before.
    channel (0).reloadSlot (0, false, [outcome] (const juce::String& e) { *outcome = e; });
    settle();
    EXPECT_EQ (*outcome, "");
    EXPECT_NE (channel (0).slots[0].nodeId, arrived);
    EXPECT_EQ (channel (0).getSlotPluginName (0), "ZQ Test Latency");
}
} // namespace
} // namespace zq::test
