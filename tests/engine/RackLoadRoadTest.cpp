// Loading a plug-in into a slot: every way a load ends reaches its caller as
// a text, after the request has returned, and gives back its pending load;
// a ready instance is set up for its channel, recorded and inserted.

#include "LoadRoadSupport.h"

#include "platform/MemoryInfo.h"

namespace zq::test
{
namespace
{
// Fixture for the load road tests: channel 0 is stereo and channel 1 is mono, and most tests load
// into these two.
class RackLoadRoad : public LoadRoadFixture
{
protected:
    RackLoadRoad()
    {
        engine->addChannel (2);
        engine->addChannel (1);
    }
};

// Each case loads into slot 1 of the stereo channel. The callback sets afterReturn to false for
// good if it ever runs before returned is set, which happens only once loadPluginIntoSlot has come
// back. So a callback made from inside the request fails the check even when its text is right.
TEST_F (RackLoadRoad, EveryOutcomeReachesTheCallerAsATextAfterTheRequestReturned)
{
    const auto gain = known ("ZQ Test Gain");
    const auto latency = known ("ZQ Test Latency");
    // The reason given here must come back in the refusal text after "Reason: ", and in the log
    // line.
    catalogue->setUserBlacklistedWithReason (latency, true, "crackles");
    const auto synth = known ("ZQ Test Synth");
    catalogue->setUserBlacklisted (synth, true);

    // A plug-in whose file was deleted since the scan: the catalogue still
    // lists it, the file is not there.
    juce::PluginDescription gone = known ("ZQ Test Sidechain");
    gone.name = "ZQ Gone";
    gone.fileOrIdentifier = searchFolder().getChildFile ("ZQ Gone.vst3").getFullPathName();
    catalogue->getKnownPluginList().addType (gone);

    // A bundle that is there but holds no plug-in the framework can load.
    juce::PluginDescription broken = gain;
    broken.name = "ZQ Broken";
    broken.fileOrIdentifier = searchFolder().getChildFile ("ZQ Broken.vst3").getFullPathName();
    ASSERT_TRUE (juce::File (broken.fileOrIdentifier).createDirectory());

    // Not in the catalogue, and its path is not under a search folder, so the load is refused
    // before any creation starts.
    juce::PluginDescription outside = cachedDescription ("ZQ Test Midi"); // never added to the catalogue

    struct Case
    {
        const char* name;
        juce::PluginDescription description;
        juce::String expectedText;
        // True only for the loads that get past the checks and reach creation: the loaded gain and
        // the empty bundle. Refusals end without ever holding a pending load.
        bool counted; // holds a pending load while it runs
        const char* expectedLog;
    };
    const Case cases[] = {
        { "Loaded", gain, "", true, "" },
        // The refusal the user reads is in English, translated where it is
        // shown; the log line stays as it was.
        { "UserBlacklistWithReason", latency, "This plugin is on the Blacklist (Settings -> Plugins).\nReason: crackles",
          false, "RackChannel: rechazo de carga - 'ZQ Test Latency' est\xc3\xa1 en user blacklist (raz\xc3\xb3n: crackles)" },
        { "UserBlacklistWithoutReason", synth, "This plugin is on the Blacklist (Settings -> Plugins).", false,
          "RackChannel: rechazo de carga - 'ZQ Test Synth' est\xc3\xa1 en user blacklist" },
        { "FileGone", gone, "Its file is missing: " + gone.fileOrIdentifier, false,
          "RackChannel: 'ZQ Gone' not loaded - its file " },
        { "NoInstance", broken, "Unable to load VST-3 plug-in file", true, "" },
        { "OutsideCatalogueAndSearchFolders", outside,
          "Its file is neither in the plugin catalogue nor inside a VST3 search folder: " + outside.fileOrIdentifier,
          false, "RackChannel: refusing to load 'ZQ Test Midi' - its file " },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        log.clear();
        auto outcome = std::make_shared<LoadOutcome>();
        auto returned = std::make_shared<bool> (false);
        channel (0).loadPluginIntoSlot (1, c.description, [outcome, returned] (const juce::String& text)
        {
            ++outcome->calls;
            outcome->text = text;
            outcome->afterReturn = outcome->afterReturn && *returned;
        }, true);
        *returned = true;

        // Read before the message loop runs, so this sees the count as it stands while the request
        // is still in flight.
        EXPECT_EQ (engine->pendingLoadCount.load(), c.counted ? 1 : 0);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return outcome->calls > 0; }));
        // Drains whatever the outcome posted after its callback, so the pending load count below
        // is read after the load has fully ended.
        settleMessageLoop();

        EXPECT_EQ (outcome->calls, 1);
        EXPECT_TRUE (outcome->afterReturn);
        EXPECT_EQ (outcome->text, c.expectedText);
        EXPECT_EQ (engine->pendingLoadCount.load(), 0);
        // A node is in the slot exactly when the text is empty, i.e. only the "Loaded" case leaves
        // a node behind.
        EXPECT_EQ (channel (0).getSlotNode (1) != nullptr, c.expectedText.isEmpty());
        if (juce::String (c.expectedLog).isNotEmpty())
        {
            EXPECT_TRUE (log.contains (juce::String::fromUTF8 (c.expectedLog))) << log.text();
        }
        // Empties slot 1 so that the next case is not loading over a plug-in.
        channel (0).unloadSlot (1);
    }
}

// Calls the pre-flight answer directly with a request shaped like the one the load road builds.
// The count must drop back to zero whether the callback fires or the channel is already gone.
TEST_F (RackLoadRoad, PreflightRefusalEndsTheLoadWithItsTextUnlessTheChannelIsGone)
{
    const auto gain = known ("ZQ Test Gain");

    for (const bool channelRemoved : { false, true })
    {
        SCOPED_TRACE (channelRemoved ? "channel removed" : "channel present");
        // Channel index 2 is added at the start of each pass and removed at its end. This way
        // channel (2) is a fresh stereo channel every time.
        engine->addChannel (2);
        auto& target = channel (2);

        // An accepted request, as the load road hands it to the pre-flight.
        int calls = 0;
        juce::String text;
        RackChannel::LoadRequest request;
        request.channel = &target;
        request.slot = 0;
        request.onDone = [&] (const juce::String& t) { ++calls; text = t; };
        request.description = gain;
        request.engine = engine.get();
        // Stands in for the increment the load road makes on acceptance, so that the give-back
        // inside onPreflightResult brings the count to exactly zero.
        engine->pendingLoadCount.fetch_add (1);

        if (channelRemoved)
            engine->removeChannel (2);
        // False marks the pre-flight as failed. The detail text is appended on its own line after
        // the fixed refusal message.
        RackChannel::onPreflightResult (request, false, "subprocess died during plugin instantiation");

        EXPECT_EQ (engine->pendingLoadCount.load(), 0);
        if (channelRemoved)
        {
            // With the channel gone, nobody is told, yet the pending load is still given back.
            EXPECT_EQ (calls, 0);
        }
        else
        {
            EXPECT_EQ (calls, 1);
            EXPECT_EQ (text, "Plugin failed pre-flight validation (subprocess crashed) - not loaded.\n"
                             "subprocess died during plugin instantiation");
            EXPECT_EQ (target.getSlotNode (0), nullptr);
            engine->removeChannel (2);
        }
    }
}

TEST_F (RackLoadRoad, ARemovedChannelHearsNothingAndGivesBackItsPendingLoad)
{
    const auto gain = known ("ZQ Test Gain");
    // Warm the module up first, so that its statistics exist.
    ASSERT_EQ (load (channel (0), 0, gain).text, "");
    // Statistics for the module exist only after one instance has been made, hence the load into
    // channel 0 first.
    auto* stats = statsOf ("ZQ Test Gain");
    ASSERT_NE (stats, nullptr);

    // A plug-in whose creation fails: the framework's error arrives for a
    // channel that is gone.
    juce::PluginDescription broken = gain;
    broken.name = "ZQ Broken";
    broken.fileOrIdentifier = searchFolder().getChildFile ("ZQ Broken.vst3").getFullPathName();
    ASSERT_TRUE (juce::File (broken.fileOrIdentifier).createDirectory());

    struct Case
    {
        const char* name;
        juce::PluginDescription description;
        bool removeAfterCreationStarted; // else before the pre-flight answer
    };
    const Case cases[] = {
        { "BeforeThePreflightAnswer", gain, false },
        { "BeforeTheInstanceIsUsed", gain, true },
        { "BeforeTheCreationErrorArrives", broken, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The new channel's index comes back from addChannel. Removing it returns the engine to
        // its two fixture channels, as checked below.
        const int index = engine->addChannel (2);
        const int instancesBefore = stats->instancesAlive.load();

        int calls = 0;
        channel (index).loadPluginIntoSlot (0, c.description, [&] (const juce::String&) { ++calls; }, false);
        EXPECT_EQ (engine->pendingLoadCount.load(), 1);

        if (c.removeAfterCreationStarted)
        {
            // Posted after the pre-flight answer: the answer starts the
            // creation, then the channel goes, then the instance arrives.
            juce::MessageManager::callAsync ([this, index] { engine->removeChannel (index); });
        }
        else
        {
            engine->removeChannel (index);
        }

        // Every path, including the failing creation, must give back its pending load, or this
        // wait would time out.
        ASSERT_TRUE (waitForPendingLoads());
        settleMessageLoop();
        EXPECT_EQ (calls, 0);
        EXPECT_EQ ((int) engine->channels.size(), 2);
        // The instance count returns to its value from before the load, so an instance that
        // arrives for a removed channel is destroyed rather than kept.
        EXPECT_TRUE (runMessageLoopUntil ([&] { return stats->instancesAlive.load() == instancesBefore; }))
            << "the unused instance is destroyed";
    }
}

// On a mono channel the load road asks for a mono main bus on both sides and logs the result. A
// plug-in that cannot take mono keeps its default layout and still loads.
TEST_F (RackLoadRoad, AMonoChannelAsksForAMonoMainBus)
{
    const auto gain = known ("ZQ Test Gain");
    ASSERT_EQ (load (channel (1), 0, gain).text, "");
    EXPECT_TRUE (log.hasLine ("[Buses] 'ZQ Test Gain' set to MONO main bus for a mono channel.")) << log.text();
    auto* plugin = processorIn (channel (1), 0);
    ASSERT_NE (plugin, nullptr);
    EXPECT_EQ (plugin->getChannelLayoutOfBus (true, 0), juce::AudioChannelSet::mono());
    EXPECT_EQ (plugin->getChannelLayoutOfBus (false, 0), juce::AudioChannelSet::mono());

    // A stereo channel leaves the plug-in as it is.
    log.clear();
    ASSERT_EQ (load (channel (0), 0, gain).text, "");
    EXPECT_FALSE (log.contains ("[Buses]")) << log.text();
    EXPECT_EQ (processorIn (channel (0), 0)->getChannelLayoutOfBus (false, 0), juce::AudioChannelSet::stereo());

    // A plug-in that takes no mono main bus loads with its own layout.
    const auto quad = known ("ZQ Test QuadIn");
    ASSERT_EQ (load (channel (1), 1, quad).text, "");
    EXPECT_TRUE (log.hasLine ("[Buses] 'ZQ Test QuadIn' does not support a mono main bus; left at its default layout."))
        << log.text();
    ASSERT_NE (channel (1).getSlotNode (1), nullptr);
    // Four input channels on the main bus: the quad plug-in's own layout stays in place even on a
    // mono channel.
    EXPECT_EQ (processorIn (channel (1), 1)->getChannelLayoutOfBus (true, 0).size(), 4);
}

TEST_F (RackLoadRoad, TheReportedLatencyLandsInTheCatalogueAndThePadding)
{
    const auto latency = known ("ZQ Test Latency");
    // -1 before any load: the catalogue has no latency recorded yet for this plug-in.
    EXPECT_EQ (catalogue->getLatencySamples (latency), -1);

    auto& graph = *channel (0).graph;
    {
        // The reserve is changed with the engine's callback lock held, so it cannot change partway
        // through a processed block.
        const juce::ScopedLock sl (engine->getCallbackLock());
        graph.setLatencyReserve (100);
    }
    EXPECT_EQ (graph.paddingDelay, 100);

    ASSERT_EQ (load (channel (0), 2, latency).text, "");
    EXPECT_EQ (catalogue->getLatencySamples (latency), 64);
    // Worked numbers: reserve 100 minus the plug-in's reported 64 samples leaves 36 samples of
    // padding.
    EXPECT_EQ (graph.paddingDelay, 36) << "the padding tops the plug-in's 64 samples up to the reserve";
}

TEST_F (RackLoadRoad, AReplacementSwapsInOneStepWithItsTimeBypass)
{
    const auto gain = known ("ZQ Test Gain");
    const auto latency = known ("ZQ Test Latency");
    catalogue->setTimeBypassSeconds (latency, 2.5);

    std::vector<juce::uint32> removedNodes; // (the callback is dropped before this goes)
    // Collects the uid of each plug-in node removed, so the test can check that the replacement
    // removes exactly the first node.
    engine->onPluginNodeRemoved = [&] (juce::AudioProcessorGraph::NodeID id, bool) { removedNodes.push_back (id.uid); };

    auto& target = channel (0);
    ASSERT_EQ (load (target, 3, gain).text, "");
    const auto firstNode = target.slots[3].nodeId;
    ASSERT_NE (firstNode, 0u);
    EXPECT_EQ (target.graph->crossfadeRemaining[3].load(), 0);
    // The first plug-in is left bypassed, to show that the replacement starts unbypassed and does
    // not inherit the slot's old flag.
    target.slots[3].bypassed = true;
    target.applySlotBypass (3);

    ASSERT_EQ (load (target, 3, latency).text, "");
    EXPECT_EQ (removedNodes, std::vector<juce::uint32> { firstNode });
    EXPECT_NE (target.slots[3].nodeId, firstNode);
    EXPECT_FALSE (target.slots[3].bypassed);
    EXPECT_FALSE (target.getSlotNode (3)->isBypassed());
    EXPECT_EQ (target.getSlotDescription (3).createIdentifierString(), latency.createIdentifierString());
    // The time bypass comes from the catalogue entry of the new plug-in: 2.5 s × 48000 Hz = 120000
    // samples of hold.
    EXPECT_EQ (target.graph->crossfadeRemaining[3].load(), 120000) << "2.5 s at 48000 Hz";

    // Loading over a plug-in still in its hold starts the new one's own.
    ASSERT_EQ (load (target, 3, gain).text, "");
    // The gain plug-in has no time bypass set. Its load resets the hold to zero rather than
    // carrying the latency plug-in's remaining count.
    EXPECT_EQ (target.graph->crossfadeRemaining[3].load(), 0);
    // Cleared before removedNodes goes out of scope, so no later removal writes into a destroyed
    // vector.
    engine->onPluginNodeRemoved = nullptr;
}

TEST_F (RackLoadRoad, TheUserDefaultGivesStateAndWindowSizeOnlyWhenAsked)
{
    const auto gain = known ("ZQ Test Gain");
    {
        // The scoped instance only supplies state and a window size for the saved default. It is
        // destroyed before the load below.
        auto plugin = createTestPlugin ("ZQ Test Gain");
        ASSERT_NE (plugin, nullptr);
        plugin->getParameters()[0]->setValueNotifyingHost (0.75f);
        ASSERT_TRUE (defaults.saveDefault (gain, *plugin, 800, 600));
    }

    // The trailing true asks for the user default, which restores the parameter value and puts the
    // window size into the node's properties.
    ASSERT_EQ (load (channel (0), 0, gain, true).text, "");
    auto node = channel (0).getSlotNode (0);
    ASSERT_NE (node, nullptr);
    EXPECT_FLOAT_EQ (gainOf (*node->getProcessor()), 0.75f);
    EXPECT_EQ ((int) node->properties["zqWindowW"], 800);
    EXPECT_EQ ((int) node->properties["zqWindowH"], 600);

    // "Reset to factory default" reloads without it.
    auto outcome = std::make_shared<LoadOutcome>();
    // False reloads without the user default, so both the state and the window size go back to the
    // factory values.
    channel (0).reloadSlot (0, false, [outcome] (const juce::String& text) { ++outcome->calls; outcome->text = text; });
    ASSERT_TRUE (runMessageLoopUntil ([&] { return outcome->calls > 0; }));
    node = channel (0).getSlotNode (0);
    // Worked number: a factory gain of 0.5 in a 0..4 range is 0.5 / 4 = 0.125 normalised.
    EXPECT_FLOAT_EQ (gainOf (*node->getProcessor()), 0.125f) << "the factory gain 0.5 of 0..4";
    EXPECT_FALSE (node->properties.contains ("zqWindowW"));

    EXPECT_TRUE (defaults.deleteDefault (gain));
}

// An empty slot is answered synchronously: the callback has run by the time reloadSlot returns,
// and no pending load is ever taken.
TEST_F (RackLoadRoad, ReloadingAnEmptySlotAnswersAtOnce)
{
    int calls = 0;
    juce::String text;
    channel (0).reloadSlot (4, true, [&] (const juce::String& t) { ++calls; text = t; });
    EXPECT_EQ (calls, 1);
    EXPECT_EQ (text, "Slot is empty");
    EXPECT_EQ (engine->pendingLoadCount.load(), 0);
}

TEST_F (RackLoadRoad, EveryLoadTouchesTheModulesAndTheLockedWorkingSetOnlyGrows)
{
    const auto gain = known ("ZQ Test Gain");
    const auto latency = known ("ZQ Test Latency");
    log.clear();
    ASSERT_EQ (load (channel (0), 0, gain).text, "");
    ASSERT_EQ (load (channel (0), 1, latency).text, "");

    // One "[Warmup] Touched " line per successful load, so two loads give exactly two.
    EXPECT_EQ (log.linesStartingWith ("[Warmup] Touched ").size(), 2u) << log.text();

    const auto physical = platform::MemoryInfo::physicalBytes();
    uint64_t previous = 0;
    // Each memory-lock request must be larger than the last. Each is at least the smaller of 256
    // MiB and the cap, and at most the cap. The cap is 70% of physical memory, or unlimited when
    // the size is unknown (0). For example, 8 GiB of memory gives a cap of about 5.6 GiB.
    for (const auto target : memoryLock.targets)
    {
        EXPECT_GT (target, previous) << "a lock is asked for again only for a larger target";
        const auto cap = physical != 0 ? (uint64_t) ((double) physical * 0.7) : UINT64_MAX;
        EXPECT_GE (target, juce::jmin ((uint64_t) 256 * 1024 * 1024, cap));
        EXPECT_LE (target, cap);
        previous = target;
    }
}

TEST_F (RackLoadRoad, AStoredDescriptionLoadsAsTheCatalogueKnowsIt)
{
    const auto gain = known ("ZQ Test Gain");
    auto stored = gain;
    stored.manufacturerName = "Someone Else";
    stored.version = "9.9";
    // Manufacturer and version leave the identifier unchanged, so the lookup still finds the
    // catalogue entry. The slot then takes its fields from that entry rather than from the stored
    // copy.
    ASSERT_EQ (stored.createIdentifierString(), gain.createIdentifierString());

    ASSERT_EQ (load (channel (0), 0, stored).text, "");
    const auto inSlot = channel (0).getSlotDescription (0);
    EXPECT_EQ (inSlot.manufacturerName, gain.manufacturerName);
    EXPECT_EQ (inSlot.version, gain.version);
}

// A bundle under a search folder loads even though no scan has listed it. A path that reaches it
// through ".." is refused, its text names the path, and the slot stays empty.
TEST_F (RackLoadRoad, AFileInsideASearchFolderLoadsWithoutTheCatalogue)
{
    // A copy of a bundle in the search folder, which no scan has seen.
    searchFolder().createDirectory();
    const auto copy = searchFolder().getChildFile ("ZQ Test Tempo.vst3");
    // The bundle is copied under a new path, so the catalogue cannot already know it by its file.
    ASSERT_TRUE (testPluginBundle ("ZQ Test Tempo").copyDirectoryTo (copy));
    auto description = cachedDescription ("ZQ Test Tempo");
    description.fileOrIdentifier = copy.getFullPathName();

    ASSERT_EQ (load (channel (0), 0, description).text, "");
    EXPECT_EQ (channel (0).getSlotPluginName (0), "ZQ Test Tempo");

    // The same file named by a path that climbs out of the folder and back.
    auto climbing = description;
    climbing.fileOrIdentifier = searchFolder().getFullPathName() + "/../vst3/ZQ Test Tempo.vst3";
    const auto outcome = load (channel (0), 1, climbing);
    EXPECT_TRUE (outcome.text.contains (climbing.fileOrIdentifier)) << outcome.text;
    EXPECT_EQ (channel (0).getSlotNode (1), nullptr);
}
} // namespace
} // namespace zq::test
