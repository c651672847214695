// The scan run: files scanned in scanner child processes, the catalogue
// filled, progress and summary reported, and the scan's end on the message
// thread.

#include "ScanRunSupport.h"

namespace zq::test
{
namespace
{
using Progress = PluginScanManager::ScanProgress;

TEST_F (ScanRunTest, FullAndNewOnlyScansFillTheCatalogueAndReportTheirCounts)
{
    const auto gain = bundles.linkTo ("ZQ Test Gain", "fx");
    const auto latency = bundles.linkTo ("ZQ Test Latency", "fx");
    const auto synth = bundles.linkTo ("ZQ Test Synth", "fx");
    const auto empty = bundles.emptyBundle ("Empty.vst3");
    const auto folder = bundles.getFolder().getFullPathName();

    auto settings = openSettings();
    PluginScanManager manager (formats, settings.get());

    // A scan asked for while one runs is dropped, and its completion never called.
    bool droppedCalled = false;
    Progress full;
    bool fullFinished = false;
    manager.startScan ({ folder }, [&] (Progress p) { full = p, fullFinished = true; }, false);
    EXPECT_TRUE (manager.isScanning());
    manager.startScan ({ folder }, [&] (Progress) { droppedCalled = true; }, false);
    ASSERT_TRUE (pumpUntil ([&] { return fullFinished; }));
    pumpFor (200);
    EXPECT_FALSE (droppedCalled);
    EXPECT_FALSE (manager.isScanning());
    EXPECT_EQ (manager.getPhase(), 0);
    EXPECT_EQ (manager.getCurrentScanItem(), "");

    // The bundle without a plug-in fails; the file that holds nothing but
    // an instrument is skipped, not failed.
    EXPECT_TRUE (sameProgress (full, { 2, 2, 1, 0, 0 })) << describe (full);

    const auto workers = juce::String (ParallelSubprocessScanPool::workerCountForConcurrency (
        std::thread::hardware_concurrency()));
    const auto scanLog = manager.getScanLog();
    ASSERT_FALSE (scanLog.isEmpty());
    EXPECT_EQ (scanLog[0], "=== Phase 1: scanning (parallel) ===");
    EXPECT_EQ (scanLog[1], "  Search path: " + folder);
    EXPECT_EQ (scanLog[2], "  Files on disk: 4");
    EXPECT_EQ (scanLog[3], "  4 files to scan (0 pre-blacklisted), " + workers + " parallel workers");
    // The failed file is named for the list it is on and the button that
    // empties it, not as on the Blacklist list (the user's bans).
    EXPECT_TRUE (scanLog.contains ("  FAILED (on the failed-scan list; 'Clear blacklist' retries it): " + empty
                                   + " - no VST3 plug-in found in it"))
        << scanLog.joinIntoString ("\n");
    EXPECT_FALSE (scanLog.joinIntoString ("\n").contains ("FAILED (on the failed-scan list; 'Clear blacklist' "
                                                          "retries it): " + synth));
    EXPECT_TRUE (scanLog.contains ("  Phase 1 done: 2 ok, 1 failed, 1 VSTi skipped"));
    EXPECT_TRUE (scanLog.contains ("=== Phase 2 skipped (latency probe disabled) ==="));
    EXPECT_TRUE (scanLog.contains ("  Latencies will be measured live when each plugin is loaded."));
    EXPECT_EQ (scanLog[scanLog.size() - 1], "=== Done: 2 known (2 new, 1 failed scan), latencies: 0 ok, 0 failed ===");
    EXPECT_TRUE (log.contains ("=== Done: 2 known")) << "scan lines also reach the app log";

    // New plug-ins go to the catalogue, not to My list; the instrument and
    // the bundle without a plug-in end on the file blacklist.
    const auto gainType = knownType (manager, "ZQ Test Gain");
    const auto latencyType = knownType (manager, "ZQ Test Latency");
    ASSERT_TRUE (gainType && latencyType);
    EXPECT_EQ (gainType->fileOrIdentifier, gain);
    EXPECT_TRUE (manager.isExcluded (*gainType));
    EXPECT_TRUE (manager.isExcluded (*latencyType));
    EXPECT_TRUE (manager.getUserListTypes().isEmpty());
    EXPECT_FALSE (knownType (manager, "ZQ Test Synth").has_value());
    const auto blacklist = manager.getBlacklistedFiles();
    EXPECT_TRUE (blacklist.contains (synth));
    EXPECT_TRUE (blacklist.contains (empty));

    // The scan's end wrote the catalogue to the file.
    {
        auto reread = openSettings();
        PluginScanManager fresh (formats, reread.get());
        EXPECT_TRUE (knownType (fresh, "ZQ Test Gain").has_value());
        EXPECT_TRUE (fresh.isExcluded (*latencyType));
        EXPECT_TRUE (fresh.getBlacklistedFiles().contains (empty));
    }

    // The user moves Gain to My list; a new bundle appears. A scan of new
    // files skips what is known or blacklisted and keeps Gain where it is.
    manager.setExcluded (*gainType, false);
    const auto midi = bundles.linkTo ("ZQ Test Midi", "fx");
    Progress newOnly;
    ASSERT_TRUE (scan (manager, true, newOnly));
    EXPECT_TRUE (sameProgress (newOnly, { 3, 1, 0, 0, 0 })) << describe (newOnly);
    const auto newOnlyLog = manager.getScanLog();
    EXPECT_EQ (newOnlyLog[0], "=== Phase 1: scanning (NEW ONLY, parallel) ===") << "each scan starts a fresh log";
    EXPECT_TRUE (newOnlyLog.contains ("  4 entries already known (will be skipped)"));
    EXPECT_TRUE (newOnlyLog.contains ("  1 files to scan (0 pre-blacklisted), " + workers + " parallel workers"));
    EXPECT_FALSE (manager.isExcluded (*gainType));
    const auto midiType = knownType (manager, "ZQ Test Midi");
    ASSERT_TRUE (midiType);
    EXPECT_EQ (midiType->fileOrIdentifier, midi);
    EXPECT_TRUE (manager.isExcluded (*midiType));

    // Nothing new: no file is handed to a scanner child.
    Progress nothingNew;
    ASSERT_TRUE (scan (manager, true, nothingNew));
    EXPECT_TRUE (sameProgress (nothingNew, { 3, 0, 0, 0, 0 })) << describe (nothingNew);
    EXPECT_TRUE (manager.getScanLog().contains ("  0 files to scan (0 pre-blacklisted), " + workers
                                                + " parallel workers"));

    // A full scan tries the blacklisted files again; the instrument is
    // skipped again, not failed.
    Progress again;
    ASSERT_TRUE (scan (manager, false, again));
    EXPECT_TRUE (sameProgress (again, { 3, 0, 1, 0, 0 })) << describe (again);
    EXPECT_TRUE (manager.getScanLog().contains ("  5 files to scan (0 pre-blacklisted), " + workers
                                                + " parallel workers"));
    EXPECT_FALSE (manager.isExcluded (*gainType)) << "a known plug-in keeps its list";
}

TEST_F (ScanRunTest, CleanUpRemovesInstrumentsAndOtherHostsPluginsBeforeAScan)
{
    auto settings = openSettings();
    PluginScanManager manager (formats, settings.get());

    auto instrument = makeDescription ("Keys", "/opt/vst3/Keys.vst3", 1);
    instrument.isInstrument = true;
    const auto otherHost = makeDescription ("Channel", "/opt/Steinberg/Channel.vst3", 2);
    const auto windowsHost = makeDescription ("Strip", "C:\\Program Files\\Cakewalk\\Strip.vst3", 3);
    const auto kept = makeDescription ("Comp", "/opt/vst3/Comp.vst3", 4);
    for (const auto& d : { instrument, otherHost, windowsHost, kept })
        manager.getKnownPluginList().addType (d);

    Progress progress;
    ASSERT_TRUE (scan (manager, true, progress));

    EXPECT_EQ (manager.getKnownPluginList().getNumTypes(), 1);
    EXPECT_TRUE (knownType (manager, "Comp").has_value());
    const auto blacklist = manager.getBlacklistedFiles();
    EXPECT_TRUE (blacklist.contains ("/opt/vst3/Keys.vst3"));
    EXPECT_TRUE (blacklist.contains ("/opt/Steinberg/Channel.vst3"));
    EXPECT_TRUE (blacklist.contains ("C:\\Program Files\\Cakewalk\\Strip.vst3"));

    EXPECT_TRUE (log.contains ("  cleanup: removing Keys (VSTi)"));
    EXPECT_TRUE (log.contains ("  cleanup: removing Channel (/Steinberg/)"));
    EXPECT_TRUE (log.contains ("  cleanup: removing Strip (\\Cakewalk\\)"));
    EXPECT_TRUE (log.contains ("  cleanup removed 3 plugin(s)"));
    EXPECT_FALSE (manager.getScanLog().joinIntoString ("\n").contains ("cleanup"))
        << "the clean-up lines stay in the app log only";
    EXPECT_TRUE (sameProgress (progress, { 1, 0, 0, 0, 0 })) << "removed plug-ins do not lower the new count; "
                                                              << describe (progress);
}

TEST_F (ScanRunTest, WithoutAFormatTheCompletionGetsTheKnownCountAtOnce)
{
    juce::AudioPluginFormatManager noFormats;
    auto settings = openSettings();
    PluginScanManager manager (noFormats, settings.get());
    manager.getKnownPluginList().addType (makeDescription ("Comp", "/opt/vst3/Comp.vst3", 1));

    bool called = false;
    Progress progress;
    manager.startScan ({ "/opt/vst3" }, [&] (Progress p) { progress = p, called = true; }, false);
    EXPECT_TRUE (called);
    EXPECT_FALSE (manager.isScanning());
    EXPECT_TRUE (sameProgress (progress, { 1, 0, 0, 0, 0 })) << describe (progress);
}

// A manager destroyed while its scan runs ends the scan first: its thread is
// gone when the destructor returns, no scanner child is left, and the scan's
// late messages never reach the destroyed manager.
struct StopCase
{
    int phase;              // the phase the scan is in when the manager goes
    const char* faultyKind; // how a faulty copy behaves (none when null)
};

void PrintTo (const StopCase& stopCase, std::ostream* os)
{
    *os << "phase " << stopCase.phase;
}

class StoppingAScan : public ScanRunTest, public ::testing::WithParamInterface<StopCase>
{
};

TEST_P (StoppingAScan, DestroyingTheManagerEndsTheScanWithNothingLeftRunning)
{
    const auto stopCase = GetParam();
    for (const auto* name : { "ZQ Test Gain", "ZQ Test Latency", "ZQ Test Midi", "ZQ Test Tempo", "ZQ Test NaN",
                              "ZQ Test AuxOut" })
        bundles.linkTo (name, "fx");
    if (stopCase.faultyKind != nullptr)
        bundles.faultyCopy ("faulty", stopCase.faultyKind);

    auto settings = openSettings();
    auto manager = std::make_unique<PluginScanManager> (formats, settings.get());
    manager->setLatencyProbeEnabled (true);

    bool completionCalled = false;
    manager->startScan ({ bundles.getFolder().getFullPathName() }, [&] (Progress) { completionCalled = true; },
                        false);

    const auto inPhase = [&] { return manager->getPhase() == stopCase.phase; };
    if (stopCase.phase == 1)
    {
        // The faulty copy hangs its scanner child: once every other file is
        // in, the file scan waits for it.
        ASSERT_TRUE (pumpUntil ([&] { return inPhase() && manager->getKnownPluginList().getNumTypes() == 6; }))
            << log.text();
        pumpFor (200);
        ASSERT_TRUE (inPhase()) << log.text();
    }
    else
    {
        // Stop turning the loop once a probe is underway: the scan thread
        // then waits for plug-in work that the message thread cannot do
        // while it is busy destroying the manager.
        const auto deadline = juce::Time::getMillisecondCounter() + 180000;
        while (! (inPhase() && PluginScanManager::getProbeDeadMansFile().exists()))
        {
            ASSERT_LT (juce::Time::getMillisecondCounter(), deadline);
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        }
    }

    manager.reset();

    EXPECT_FALSE (scannerThreadIsAlive());
    EXPECT_FALSE (log.contains ("[WARN] Scanner thread did not stop")) << "the thread stopped, it was not leaked";
    EXPECT_TRUE (log.contains ("=== Done: ")) << "a stopped scan still writes its summary";
    EXPECT_FALSE (PluginScanManager::getProbeDeadMansFile().exists());
    EXPECT_TRUE (eventually ([] { return childProcessesOfThisProcess().empty(); }))
        << "every scanner child ended";

    // The dropped probe and the scan's completion arrive now, and must find
    // nothing to do.
    pumpFor (500);
    EXPECT_FALSE (completionCalled);
}

// Live Mode locks the plug-in lists: a scan that runs when it begins is
// stopped there, and nothing it finds from then on reaches the catalogue (no
// plug-in, no failed file, no latency), however its children answer.
TEST_P (StoppingAScan, LiveModeStopsTheScanAndNothingItFindsAfterwardsIsRecorded)
{
    const auto stopCase = GetParam();
    for (const auto* name : { "ZQ Test Gain", "ZQ Test Latency", "ZQ Test Midi", "ZQ Test Tempo", "ZQ Test NaN",
                              "ZQ Test AuxOut" })
        bundles.linkTo (name, "fx");
    const auto faulty = stopCase.faultyKind != nullptr ? bundles.faultyCopy ("faulty", stopCase.faultyKind)
                                                       : juce::String();
    // Without the stop the hanging file would fail after this long.
    PluginScanManager::setScanFileTimeoutMs (15000);
    struct TimeoutBack
    {
        ~TimeoutBack() { PluginScanManager::setScanFileTimeoutMs (ParallelSubprocessScanPool::defaultPerFileTimeoutMs); }
    } timeoutBack;

    auto settings = openSettings();
    PluginScanManager manager (formats, settings.get());
    manager.setLatencyProbeEnabled (true);

    bool finished = false;
    Progress progress;
    manager.startScan ({ bundles.getFolder().getFullPathName() }, [&] (Progress p) { progress = p, finished = true; },
                       false);

    const auto inPhase = [&] { return manager.getPhase() == stopCase.phase; };
    const auto underway = [&] {
        return inPhase()
               && (stopCase.phase == 1 ? manager.getKnownPluginList().getNumTypes() == 6
                                       : PluginScanManager::getProbeDeadMansFile().exists());
    };
    // A probe runs its plug-in's calls on the message thread: turned a
    // millisecond at a time, the loop stops while one is underway.
    ASSERT_TRUE (pumpUntil (underway, 180000, 1)) << log.text();

    // What the catalogue holds when Live Mode begins.
    const auto latenciesNow = [&] {
        juce::StringArray lines;
        for (const auto& type : manager.getKnownPluginList().getTypes())
            lines.add (type.name + " " + juce::String (manager.getLatencySamples (type)));
        return lines;
    };
    manager.setLiveModeLock (true);
    const auto known = latenciesNow();
    const auto failed = manager.getBlacklistedFiles();

    ASSERT_TRUE (pumpUntil ([&] { return finished; })) << log.text();
    EXPECT_TRUE (progress.stoppedForLiveMode);
    EXPECT_EQ (latenciesNow(), known) << "no plug-in and no latency came in after Live Mode began";
    EXPECT_EQ (manager.getBlacklistedFiles(), failed);
    if (faulty.isNotEmpty())
    {
        EXPECT_FALSE (manager.getBlacklistedFiles().contains (faulty)) << "the hanging file was never judged";
    }
    EXPECT_TRUE (manager.getScanLog().contains (
        "=== Scan stopped: Live Mode began - nothing more is added to the plugin lists ==="))
        << manager.getScanLog().joinIntoString ("\n");
    EXPECT_TRUE (log.contains ("[PerformanceMode] plugin scan stopped: Live Mode began")) << log.text();
    EXPECT_FALSE (PluginScanManager::getProbeDeadMansFile().exists());
    EXPECT_TRUE (eventually ([] { return childProcessesOfThisProcess().empty(); })) << "every scanner child ended";
}

INSTANTIATE_TEST_SUITE_P (ScanRun, StoppingAScan,
                          ::testing::Values (StopCase { 1, "construct:hang" }, StopCase { 2, nullptr }),
                          [] (const auto& info) { return "InPhase" + std::to_string (info.param.phase); });
} // namespace
} // namespace zq::test
