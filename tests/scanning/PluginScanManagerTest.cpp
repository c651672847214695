/*
 * Tests how PluginScanManager keeps its per-plug-in records (latency, time bypass, excluded, user
 * blacklist with reason), the known list, the file blacklist and the scan log, through the
 * fixture's formats, settings file and captured log. Each test builds a manager over a freshly
 * opened settings object, or over nullptr when nothing needs storing. It changes state through the
 * setters and then checks both the getters and the XML the settings file holds after a save.
 * FileWriteCounter counts writes to the settings file, which shows when a save happens: at
 * destruction, at each setter, once per ScopedSaveBatch, or not at all.
 */
#include "CatalogueFixture.h"

#include "harness/TestPlugins.h"

#include <thread>

namespace zq::test
{
namespace
{
using Catalogue = CatalogueTest;

// The four descriptions differ in name, path and last argument, and the tests rely on getPluginKey
// giving each one its own record key.
const auto gainPlugin = makeDescription ("Gain", "/plugins/Gain.vst3", 1);
const auto compPlugin = makeDescription ("Comp", "/plugins/Comp.vst3", 2);
const auto verbPlugin = makeDescription ("Verb", "/plugins/Verb.vst3", 3);
const auto delayPlugin = makeDescription ("Delay", "/plugins/Delay.vst3", 4);

// The inner block ends the first manager, whose destructor saves, before a fresh settings object
// and a second manager read the file back.
TEST_F (Catalogue, RecordsAndTheKnownListSurviveASaveAndAFreshLoad)
{
    {
        auto settings = openSettings();
        PluginScanManager manager (formats, settings.get());
        // Types go in as Gain, Comp, Verb, and the list puts each new one first, so it holds Verb,
        // Comp, Gain. The reload must keep exactly that order.
        for (const auto& d : { gainPlugin, compPlugin, verbPlugin })
            manager.getKnownPluginList().addType (d);
        manager.addToBlacklist ("/plugins/Broken.vst3");

        manager.setLatencySamples (gainPlugin, 64);
        // Storing -1 still writes an entry, an L element with samples="-1", which the loop below
        // looks for; a plug-in with no record also reads as -1.
        manager.setLatencySamples (compPlugin, -1); // a failed probe
        manager.setTimeBypassSeconds (gainPlugin, 1.5);
        manager.setExcluded (compPlugin, true);
        // The reason's exact UTF-8 bytes must survive the save and the reload unchanged.
        manager.setUserBlacklistedWithReason (verbPlugin, true, juce::String::fromUTF8 ("crashes on load \xc3\xa9"));
        // A blacklist entry set without a reason is saved with no reason attribute and reads back
        // as an empty string.
        manager.setUserBlacklisted (delayPlugin, true);
    } // the destructor saves

    auto settings = openSettings();
    const auto latencyXml = settings->getXmlValue ("pluginLatencies");
    ASSERT_NE (latencyXml, nullptr);
    bool failedProbeStored = false;
    // Only the entry whose id matches Comp's key decides the result; both its tag and its samples
    // text must match.
    for (auto* e : latencyXml->getChildIterator())
        if (e->getStringAttribute ("id") == PluginScanManager::getPluginKey (compPlugin))
            failedProbeStored = e->getTagName() == "L" && e->getStringAttribute ("samples") == "-1";
    EXPECT_TRUE (failedProbeStored);

    const auto blacklistXml = settings->getXmlValue ("userBlacklistedPlugins");
    ASSERT_NE (blacklistXml, nullptr);
    for (auto* e : blacklistXml->getChildIterator())
    {
        if (e->getStringAttribute ("id") == PluginScanManager::getPluginKey (delayPlugin))
        {
            EXPECT_FALSE (e->hasAttribute ("reason")) << "an empty reason is not written";
        }
    }

    PluginScanManager reloaded (formats, settings.get());
    EXPECT_EQ (namesOf (reloaded.getKnownPluginList().getTypes()), juce::StringArray ({ "Verb", "Comp", "Gain" }))
        << "the stored order is kept";
    EXPECT_EQ (reloaded.getBlacklistedFiles(), juce::StringArray ("/plugins/Broken.vst3"));
    EXPECT_EQ (reloaded.getLatencySamples (gainPlugin), 64);
    EXPECT_EQ (reloaded.getLatencySamples (compPlugin), -1);
    // Verb never got a latency, so it reads -1, the same value as Comp's stored failed probe; Comp
    // never got a time bypass, so it reads 0.0.
    EXPECT_EQ (reloaded.getLatencySamples (verbPlugin), -1);
    EXPECT_EQ (reloaded.getTimeBypassSeconds (gainPlugin), 1.5);
    EXPECT_EQ (reloaded.getTimeBypassSeconds (compPlugin), 0.0);
    EXPECT_TRUE (reloaded.isExcluded (compPlugin));
    EXPECT_FALSE (reloaded.isExcluded (gainPlugin));
    EXPECT_TRUE (reloaded.isUserBlacklisted (verbPlugin));
    EXPECT_EQ (reloaded.getUserBlacklistReason (verbPlugin), juce::String::fromUTF8 ("crashes on load \xc3\xa9"));
    EXPECT_TRUE (reloaded.isUserBlacklisted (delayPlugin));
    EXPECT_EQ (reloaded.getUserBlacklistReason (delayPlugin), "");
}

TEST_F (Catalogue, RecordReaderToleratesHandEditedEntries)
{
    // The settings below are written by hand as raw XML strings keyed by these record keys, the
    // way a user might edit the file.
    const auto gain = PluginScanManager::getPluginKey (gainPlugin);
    const auto comp = PluginScanManager::getPluginKey (compPlugin);
    const auto verb = PluginScanManager::getPluginKey (verbPlugin);
    juce::StringPairArray values;
    // Gain has no samples and reads -1. Comp's element has tag X and "12abc", which reads 12,
    // because the tag is not checked and only the leading integer counts. Verb's "abc" reads 0.
    // The last element has no id and matches no plug-in.
    values.set ("pluginLatencies", "<Latencies><L id=\"" + gain + "\"/><X id=\"" + comp + "\" samples=\"12abc\"/>"
                                   "<L id=\"" + verb + "\" samples=\"abc\"/><L samples=\"5\"/></Latencies>");
    // Gain's sec is 0 and Comp has no sec; both read as 0.0 and are dropped, so after the save
    // only Verb's 2.25 entry is left.
    values.set ("pluginTimeBypass", "<TimeBypass><T id=\"" + gain + "\" sec=\"0\"/><T id=\"" + comp + "\"/>"
                                    "<T id=\"" + verb + "\" sec=\"2.25\"/></TimeBypass>");
    values.set ("userBlacklistedPlugins", "<UserBlacklist><B id=\"" + gain + "\"/></UserBlacklist>");
    // The entry with an empty id is skipped. Gain's check below shows that it matches no plug-in.
    values.set ("excludedPlugins", "<Excluded><E id=\"\"/><E id=\"" + comp + "\"/></Excluded>");
    writeSettings (values);

    auto settings = openSettings();
    PluginScanManager manager (formats, settings.get());
    EXPECT_EQ (manager.getLatencySamples (gainPlugin), -1) << "no samples reads as -1";
    EXPECT_EQ (manager.getLatencySamples (compPlugin), 12) << "any tag, leading integer";
    EXPECT_EQ (manager.getLatencySamples (verbPlugin), 0);
    EXPECT_EQ (manager.getTimeBypassSeconds (gainPlugin), 0.0);
    EXPECT_EQ (manager.getTimeBypassSeconds (compPlugin), 0.0);
    EXPECT_EQ (manager.getTimeBypassSeconds (verbPlugin), 2.25);
    EXPECT_TRUE (manager.isUserBlacklisted (gainPlugin));
    EXPECT_EQ (manager.getUserBlacklistReason (gainPlugin), "");
    EXPECT_TRUE (manager.isExcluded (compPlugin));
    EXPECT_FALSE (manager.isExcluded (gainPlugin));

    // An explicit save writes back what was read, so the stored XML shows which hand-edited
    // entries survived.
    manager.saveSettings();
    const auto timeBypassXml = settings->getXmlValue ("pluginTimeBypass");
    ASSERT_NE (timeBypassXml, nullptr);
    EXPECT_EQ (timeBypassXml->getNumChildElements(), 1) << "skipped entries are not written back";
    const auto blacklistXml = settings->getXmlValue ("userBlacklistedPlugins");
    ASSERT_NE (blacklistXml, nullptr);
    ASSERT_EQ (blacklistXml->getNumChildElements(), 1);
    EXPECT_FALSE (blacklistXml->getChildElement (0)->hasAttribute ("reason"));
}

TEST_F (Catalogue, ListAndBlacklistSettersSaveOncePerBatch)
{
    auto settings = openSettings();
    PluginScanManager manager (formats, settings.get());
    // The counter starts after the manager's construction, so only the writes that follow are
    // counted. isWatching is checked so that a count of zero means no write happened, not a
    // watcher that failed.
    FileWriteCounter writes (settingsFile);
    ASSERT_TRUE (writes.isWatching());

    {
        PluginScanManager::ScopedSaveBatch batch (manager);
        manager.setExcluded (gainPlugin, true);
        {
            // A nested batch: when it ends, the outer batch is still open, so nothing is saved
            // yet.
            PluginScanManager::ScopedSaveBatch inner (manager);
            manager.setUserBlacklistedWithReason (compPlugin, true, "hangs");
        }
        manager.setExcluded (verbPlugin, true);
        EXPECT_EQ (writes.count(), 0) << "nothing is written while a batch is open";
    }
    EXPECT_EQ (writes.count(), 1) << "the last batch to end saves once";
    // Verb was excluded after the inner batch ended, so its key in the file proves the one write
    // came when the outer batch ended.
    EXPECT_TRUE (openSettings()->getValue ("excludedPlugins").contains (PluginScanManager::getPluginKey (verbPlugin)));

    {
        PluginScanManager::ScopedSaveBatch batch (manager);
    }
    EXPECT_EQ (writes.count(), 1) << "a batch in which nothing asked does not save";

    // With no batch open, setExcluded and setUserBlacklisted each save at once.
    manager.setExcluded (delayPlugin, true);
    EXPECT_EQ (writes.count(), 2) << "outside a batch each change is written at once";
    manager.setUserBlacklisted (delayPlugin, true);
    EXPECT_EQ (writes.count(), 3);

    // A latency change stays in memory until some other change saves, and that save writes it
    // along with everything else.
    manager.setLatencySamples (gainPlugin, 32);
    EXPECT_EQ (writes.count(), 3) << "a latency record alone never saves";
    manager.setExcluded (delayPlugin, true); // already excluded: still saves, and takes the latency along
    EXPECT_EQ (writes.count(), 4);
    EXPECT_TRUE (openSettings()->getValue ("pluginLatencies").contains ("samples=\"32\""));

    {
        PluginScanManager::ScopedSaveBatch batch (manager);
        // A time bypass change writes at once even inside an open batch, so the count rises from 4
        // to 5 and then to 6.
        manager.setTimeBypassSeconds (gainPlugin, 0.5);
        EXPECT_EQ (writes.count(), 5) << "time bypass saves at once, batch or not";
        manager.setTimeBypassSeconds (gainPlugin, 0.0);
        EXPECT_EQ (writes.count(), 6) << "removing by 0 still writes";
    }
    EXPECT_EQ (manager.getTimeBypassSeconds (gainPlugin), 0.0);
    // An infinite value is read back as 0.0, the same as having no bypass time.
    manager.setTimeBypassSeconds (gainPlugin, std::numeric_limits<double>::infinity());
    EXPECT_EQ (manager.getTimeBypassSeconds (gainPlugin), 0.0) << "an endless bypass is no bypass time";
}

TEST_F (Catalogue, RecordsSplitTheKnownPluginsIntoThreeLists)
{
    // With nullptr settings the manager keeps its records in memory only.
    PluginScanManager manager (formats, nullptr);
    // After these additions the list order is Gain, Comp, Verb, Delay, and each split list below
    // keeps that order.
    for (const auto& d : { delayPlugin, verbPlugin, compPlugin, gainPlugin })
        manager.getKnownPluginList().addType (d); // the list puts each new one first

    manager.setExcluded (compPlugin, true);
    manager.setUserBlacklistedWithReason (verbPlugin, true, "crashed");
    manager.setExcluded (delayPlugin, true);
    // Delay is both excluded and blacklisted; it lands in the blacklist because the split checks
    // isUserBlacklisted first.
    manager.setUserBlacklisted (delayPlugin, true);

    // Sorts the known types into My list, catalogue and blacklist, and checks that
    // getUserListTypes gives the same first list in the same order.
    const auto split = [&] {
        juce::StringArray mine, catalogue, blacklist;
        for (const auto& d : manager.getKnownPluginList().getTypes())
        {
            if (manager.isUserBlacklisted (d))
                blacklist.add (d.name);
            else if (manager.isExcluded (d))
                catalogue.add (d.name);
            else
                mine.add (d.name);
        }
        EXPECT_EQ (namesOf (manager.getUserListTypes()), mine);
        return std::array<juce::StringArray, 3> { mine, catalogue, blacklist };
    };

    auto lists = split();
    EXPECT_EQ (lists[0], juce::StringArray ("Gain"));
    EXPECT_EQ (lists[1], juce::StringArray ("Comp"));
    // Verb comes before Delay because that is their order in the known list.
    EXPECT_EQ (lists[2], juce::StringArray ({ "Verb", "Delay" }));

    manager.setUserBlacklisted (delayPlugin, false); // back to the catalogue: still excluded
    manager.setUserBlacklisted (verbPlugin, false);  // back to My list
    manager.setExcluded (compPlugin, false);
    lists = split();
    EXPECT_EQ (lists[0], juce::StringArray ({ "Gain", "Comp", "Verb" }));
    EXPECT_EQ (lists[1], juce::StringArray ("Delay"));
    EXPECT_TRUE (lists[2].isEmpty());
    // Taking Verb off the blacklist also drops its reason "crashed".
    EXPECT_EQ (manager.getUserBlacklistReason (verbPlugin), "");
}

// Scan threads, the pool and the message thread all touch the file
// blacklist; none may lose an entry or see a half-written list.
TEST_F (Catalogue, FileBlacklistIsSafeFromManyThreads)
{
    auto settings = openSettings();
    PluginScanManager manager (formats, settings.get());
    // Four writers with 250 files each give 1000 paths, all distinct because each path holds both
    // the writer index and the file index.
    constexpr int writers = 4, filesEach = 250;

    std::atomic<bool> done { false };
    std::thread reader ([&] {
        while (! done)
        {
            // The reader works on a returned copy; every entry must be a whole "/bad/" path while
            // adds and saves run alongside.
            const auto copy = manager.getBlacklistedFiles();
            for (const auto& f : copy)
                ASSERT_TRUE (f.startsWith ("/bad/"));
        }
    });
    std::thread saver ([&] {
        while (! done)
            manager.saveSettings();
    });
    std::vector<std::thread> adders;
    for (int w = 0; w < writers; ++w)
        adders.emplace_back ([&, w] {
            for (int i = 0; i < filesEach; ++i)
                manager.addToBlacklist ("/bad/" + juce::String (w) + "/" + juce::String (i) + ".vst3");
        });
    for (auto& t : adders)
        t.join();
    // done is set only after all adders have joined, so the reader and the saver run during every
    // add.
    done = true;
    reader.join();
    saver.join();

    EXPECT_EQ (manager.getBlacklistedFiles().size(), writers * filesEach);
    manager.saveSettings();
    // The file blacklist is saved inside the "knownPlugins" value. With no types added, its child
    // count equals the 1000 blacklisted files.
    const auto xml = openSettings()->getXmlValue ("knownPlugins");
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getNumChildElements(), writers * filesEach);
}

TEST_F (Catalogue, ClearingTheFileBlacklistLogsSavesAndCounts)
{
    auto settings = openSettings();
    PluginScanManager manager (formats, settings.get());
    FileWriteCounter writes (settingsFile);

    // Clearing an empty blacklist returns 0, still logs the count, and still writes the file once.
    EXPECT_EQ (manager.clearBlacklist(), 0);
    EXPECT_TRUE (manager.getScanLog().contains ("Blacklist cleared (0 entries removed)"));
    EXPECT_EQ (writes.count(), 1);

    manager.addToBlacklist ("/plugins/A.vst3");
    manager.addToBlacklist ("/plugins/B.vst3");
    // Saving first puts both entries in the file, so the final check shows that clearing rewrote
    // "knownPlugins" without them.
    manager.saveSettings();
    EXPECT_EQ (manager.clearBlacklist(), 2);
    EXPECT_TRUE (manager.getBlacklistedFiles().isEmpty());
    EXPECT_TRUE (log.contains ("Blacklist cleared (2 entries removed)"));
    EXPECT_FALSE (openSettings()->getValue ("knownPlugins").contains ("BLACKLISTED"));
}

TEST_F (Catalogue, RemovingMissingPluginsKeepsExistingBundlesAndAllRecords)
{
    auto settings = openSettings();
    PluginScanManager manager (formats, settings.get());
    // Present points at a real test bundle, so its path exists on disk.
    const auto present = makeDescription ("Present", testPluginBundle ("ZQ Test Gain").getFullPathName(), 10);
    const auto gone = makeDescription ("Gone", "/nowhere/Gone.vst3", 11);
    const auto noPath = makeDescription ("NoPath", "", 12);
    const auto relative = makeDescription ("Relative", "Relative.vst3", 13);
    for (const auto& d : { present, gone, noPath, relative })
        manager.getKnownPluginList().addType (d);
    manager.setLatencySamples (gone, 128);
    manager.setExcluded (gone, true);

    FileWriteCounter writes (settingsFile);
    // Three are removed: Gone, whose file is absent, NoPath with an empty path, and Relative with
    // a relative path. Gone's latency and excluded records stay behind.
    EXPECT_EQ (manager.removeMissingPlugins(), 3);
    EXPECT_EQ (namesOf (manager.getKnownPluginList().getTypes()), juce::StringArray ("Present"));
    EXPECT_EQ (manager.getLatencySamples (gone), 128);
    EXPECT_TRUE (manager.isExcluded (gone));
    EXPECT_EQ (writes.count(), 1);

    EXPECT_EQ (manager.removeMissingPlugins(), 0);
    EXPECT_EQ (writes.count(), 1) << "nothing removed, nothing saved";
}

TEST_F (Catalogue, ScanLogKeepsTheLastThousandSafeLines)
{
    PluginScanManager manager (formats, nullptr);
    for (int i = 0; i <= PluginScanManager::maxScanLogLines; ++i)
        manager.appendScanLog ("line " + juce::String (i));
    const auto lines = manager.getScanLog();
    ASSERT_EQ (lines.size(), 1000);
    EXPECT_EQ (lines[0], "line 1");
    EXPECT_EQ (lines[999], "line 1000");
    EXPECT_EQ (log.countContaining ("line "), 1001) << "every line also reaches the app log";

    // A newline inside the text is stored as a literal backslash-n, and the app log gets no raw
    // newline, so the text cannot start a log line of its own.
    manager.appendScanLog ("  probe 'Evil\n[AUDIO] forged' latency = 0 samples");
    EXPECT_EQ (manager.getScanLog()[999], "  probe 'Evil\\n[AUDIO] forged' latency = 0 samples");
    EXPECT_FALSE (log.contains ("\n"));

    // Setting the current scan item does not start a scan: the phase stays 0 and isScanning stays
    // false.
    manager.setCurrentScanItem ("/plugins/Gain.vst3");
    EXPECT_EQ (manager.getCurrentScanItem(), "/plugins/Gain.vst3");
    EXPECT_EQ (manager.getPhase(), 0);
    EXPECT_FALSE (manager.isScanning());
}

TEST_F (Catalogue, LiveModeHoldsPreflightOffWithoutChangingTheSetting)
{
    {
        auto settings = openSettings();
        PluginScanManager manager (formats, settings.get());
        EXPECT_FALSE (manager.isPreflightSubprocessEnabled());
        EXPECT_FALSE (manager.isLatencyProbeEnabled());

        manager.setLiveModeLock (true);
        EXPECT_TRUE (manager.isLiveModeLocked());
        manager.setPreflightSubprocessEnabled (true);
        EXPECT_TRUE (manager.isPreflightSubprocessEnabled());
        // isPreflightSubprocessEnabled reports the stored setting, and isPreflightEffective
        // reports that setting gated by the Live mode lock.
        EXPECT_FALSE (manager.isPreflightEffective());
        EXPECT_EQ (openSettings()->getValue ("preflightSubprocessEnabled"), "1") << "stored and saved at once";

        manager.setLiveModeLock (false);
        EXPECT_TRUE (manager.isPreflightEffective());
        manager.setLiveModeLock (true);
        EXPECT_FALSE (manager.isPreflightEffective());

        manager.setLatencyProbeEnabled (true);
        EXPECT_EQ (openSettings()->getValue ("latencyProbeEnabled"), "1");
    }

    auto settings = openSettings();
    // Overwrites the saved "1" with "7" to show that any non-zero integer reads as on.
    settings->setValue ("latencyProbeEnabled", "7");
    PluginScanManager restarted (formats, settings.get());
    EXPECT_TRUE (restarted.isPreflightSubprocessEnabled());
    EXPECT_TRUE (restarted.isPreflightEffective()) << "until the engine sets the lock, the setting rules";
    EXPECT_FALSE (restarted.isLiveModeLocked());
    EXPECT_TRUE (restarted.isLatencyProbeEnabled()) << "any non-zero integer reads as on";
}
} // namespace
} // namespace zq::test
