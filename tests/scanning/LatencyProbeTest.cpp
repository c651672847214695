// The latency phase of a scan: plug-ins measured in this process, faults
// caught and kept out of later probes, and the dead-man file that names the
// plug-in a killed run was measuring.

#include "ScanRunSupport.h"

#include "harness/ChildProcess.h"

#include <csignal>
#include <thread>

namespace zq::test
{
namespace
{
using Progress = PluginScanManager::ScanProgress;

TEST_F (ScanRunTest, LatenciesAreMeasuredOnceWithTheProbeSwitchedOn)
{
    bundles.linkTo ("ZQ Test Latency", "fx");
    bundles.linkTo ("ZQ Test Gain", "fx");

    auto settings = openSettings();
    PluginScanManager manager (formats, settings.get());
    manager.setLatencyProbeEnabled (true);

    Progress progress;
    ASSERT_TRUE (scan (manager, false, progress));
    EXPECT_TRUE (sameProgress (progress, { 2, 2, 0, 2, 0 })) << describe (progress);

    const auto latencyType = knownType (manager, "ZQ Test Latency");
    const auto gainType = knownType (manager, "ZQ Test Gain");
    ASSERT_TRUE (latencyType && gainType);
    EXPECT_EQ (manager.getLatencySamples (*latencyType), 64);
    EXPECT_EQ (manager.getLatencySamples (*gainType), 0);

    const auto scanLog = manager.getScanLog();
    EXPECT_TRUE (scanLog.contains ("=== Phase 2: probing latencies ==="));
    EXPECT_TRUE (scanLog.contains ("  2 plugin(s) need a latency probe"));
    EXPECT_TRUE (scanLog.contains ("  probe 'ZQ Test Latency' latency = 64 samples"));
    EXPECT_TRUE (scanLog.contains ("  probe 'ZQ Test Gain' latency = 0 samples"));
    EXPECT_EQ (scanLog[scanLog.size() - 1], "=== Done: 2 known (2 new, 0 failed scan), latencies: 2 ok, 0 failed ===");
    EXPECT_FALSE (PluginScanManager::getProbeDeadMansFile().exists());

    // The measurement ran here, at the measurement's rate and block size.
    if (auto* stats = statsOf ("ZQ Test Latency"))
    {
        EXPECT_GE (stats->prepareCount.load(), 1);
        EXPECT_EQ (stats->lastSampleRate.load(), 48000.0);
        EXPECT_EQ (stats->lastPreparedBlockSize.load(), 256);
    }

    // Known latencies are not measured again.
    Progress again;
    ASSERT_TRUE (scan (manager, true, again));
    EXPECT_TRUE (sameProgress (again, { 2, 0, 0, 0, 0 })) << describe (again);
    EXPECT_TRUE (manager.getScanLog().contains ("  0 plugin(s) need a latency probe"));
}

// A plug-in that faults or throws while it is measured: the fault is caught,
// the plug-in excluded and its file blacklisted, the scan goes on, and no
// later scan measures it in this process again.
struct ProbeFault
{
    const char* fault;        // what the faulty copy does, once the file scan is over
    const char* expectedText; // the text in the "probe CRASHED" line
};

void PrintTo (const ProbeFault& probeFault, std::ostream* os)
{
    *os << probeFault.fault;
}

class FaultyProbe : public ScanRunTest, public ::testing::WithParamInterface<ProbeFault>
{
};

TEST_P (FaultyProbe, IsCaughtExcludedAndBlacklistedAndNeverProbedAgain)
{
    const auto probeFault = GetParam();
    bundles.linkTo ("ZQ Test Latency", "fx");
    const auto faulty = bundles.faultyCopy ("faulty", "");
    const auto faultFile = juce::File (faulty).getChildFile ("Contents/x86_64-linux/zq-test-fault.txt");

    auto settings = openSettings();
    PluginScanManager manager (formats, settings.get());

    // The file scan (in scanner children) sees a healthy plug-in; the fault
    // is armed for the measurement in this process only.
    Progress filesOnly;
    ASSERT_TRUE (scan (manager, false, filesOnly));
    ASSERT_EQ (filesOnly.knownTotal, 2);
    const auto faultyType = knownType (manager, "ZQ Test Faulty");
    const auto latencyType = knownType (manager, "ZQ Test Latency");
    ASSERT_TRUE (faultyType && latencyType);
    manager.setExcluded (*faultyType, false);
    ASSERT_TRUE (faultFile.replaceWithText (probeFault.fault));

    manager.setLatencyProbeEnabled (true);
    Progress probed;
    ASSERT_TRUE (scan (manager, true, probed));
    EXPECT_TRUE (sameProgress (probed, { 2, 0, 0, 1, 1 })) << describe (probed);

    EXPECT_TRUE (manager.getScanLog().contains ("  probe CRASHED 'ZQ Test Faulty' (" + juce::String (probeFault.expectedText)
                                                + ") - auto-excluded"))
        << manager.getScanLog().joinIntoString ("\n");
    EXPECT_EQ (manager.getLatencySamples (*faultyType), -1);
    EXPECT_TRUE (manager.isExcluded (*faultyType));
    EXPECT_TRUE (manager.getBlacklistedFiles().contains (faulty));
    EXPECT_EQ (manager.getLatencySamples (*latencyType), 64) << "the scan went on after the fault";
    EXPECT_FALSE (PluginScanManager::getProbeDeadMansFile().exists());

    // Not measured in this process again, although its latency is unknown.
    Progress later;
    ASSERT_TRUE (scan (manager, true, later));
    EXPECT_TRUE (sameProgress (later, { 2, 0, 0, 0, 0 })) << describe (later);
    EXPECT_TRUE (manager.getScanLog().contains ("  skip probe 'ZQ Test Faulty' (its file is on the failed-scan list)"));
    EXPECT_TRUE (manager.getScanLog().contains ("  0 plugin(s) need a latency probe"));
    EXPECT_EQ (log.countContaining ("probe CRASHED"), 1);

    // The exclusion and the blacklist entry reached the settings file.
    auto reread = openSettings();
    PluginScanManager nextStart (formats, reread.get());
    EXPECT_TRUE (nextStart.isExcluded (*faultyType));
    EXPECT_TRUE (nextStart.getBlacklistedFiles().contains (faulty));
}

INSTANTIATE_TEST_SUITE_P (ScanRun, FaultyProbe,
                          ::testing::Values (ProbeFault { "prepare:null", "SEH 0xC0000005" },
                                             ProbeFault { "prepare:intdiv", "SEH 0xC0000094" },
                                             ProbeFault { "prepare:exception", "ZQ Test Faulty failed in prepare" },
                                             ProbeFault { "construct:null", "SEH 0xC0000005" },
                                             ProbeFault { "destroy:illegal", "SEH 0xC000001D" }),
                          [] (const auto& info) {
                              auto name = juce::String (info.param.fault).replaceCharacter (':', '_');
                              return name.toStdString();
                          });

TEST_F (ScanRunTest, UserBlacklistedPluginsAreNotProbedAndWaveShellsGetZero)
{
    bundles.linkTo ("ZQ Test Latency", "fx");
    bundles.linkTo ("ZQ Test Gain", "fx");

    auto settings = openSettings();
    PluginScanManager manager (formats, settings.get());
    Progress filesOnly;
    ASSERT_TRUE (scan (manager, false, filesOnly));
    const auto gainType = knownType (manager, "ZQ Test Gain");
    ASSERT_TRUE (gainType);
    manager.setUserBlacklistedWithReason (*gainType, true, "crashes the console");
    const auto shell = makeDescription ("Shell", "/opt/vst3/waveSHELL-1.vst3", 7);
    manager.getKnownPluginList().addType (shell);

    manager.setLatencyProbeEnabled (true);
    Progress probed;
    ASSERT_TRUE (scan (manager, true, probed));
    EXPECT_TRUE (sameProgress (probed, { 3, 0, 0, 1, 0 })) << describe (probed);
    const auto scanLog = manager.getScanLog();
    EXPECT_TRUE (scanLog.contains ("  skip probe 'ZQ Test Gain' (user blacklisted)"));
    EXPECT_TRUE (scanLog.contains ("  skip probe 'Shell' (WaveShell - measured live on load)"));
    EXPECT_TRUE (scanLog.contains ("  1 plugin(s) need a latency probe"));
    EXPECT_EQ (manager.getLatencySamples (*gainType), -1);
    EXPECT_EQ (manager.getLatencySamples (shell), 0);
}

//==============================================================================
// A run killed while it measures a plug-in leaves the dead-man file; the next
// start excludes that plug-in and blacklists its file.

constexpr const char* childHomeVariable = "ZQ_SCANRUN_CHILD_HOME";
constexpr const char* childSettingsVariable = "ZQ_SCANRUN_CHILD_SETTINGS";
constexpr const char* childFolderVariable = "ZQ_SCANRUN_CHILD_FOLDER";

// Runs only as the child of DeadMansFileOfAKilledRunIsRecoveredAtTheNextStart:
// a full scan with the probe on, killed by a watcher thread of its own as soon
// as a measurement is underway (the measured plug-in hangs).
TEST (ScanRunChild, IsKilledWhileItMeasures)
{
    const auto* home = std::getenv (childHomeVariable);
    if (home == nullptr)
        GTEST_SKIP() << "runs only as the child of the dead-man test";

    setenv ("HOME", home, 1); // the parent's logs folder
    juce::ScopedJuceInitialiser_GUI gui;
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    PluginScannerCoordinator::setScannerExecutable (programFile());

    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    juce::PropertiesFile settings (juce::File (juce::String (std::getenv (childSettingsVariable))), options);
    PluginScanManager manager (formats, &settings);
    manager.setLatencyProbeEnabled (true);

    // Killed while the hanging plug-in is measured (after any other).
    std::thread watcher ([] {
        while (! PluginScanManager::getProbeDeadMansFile().loadFileAsString().contains ("ZQ Test Faulty"))
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        std::raise (SIGKILL);
    });
    watcher.detach();

    manager.startScan ({ juce::String (std::getenv (childFolderVariable)) }, {}, false);
    pumpUntil ([] { return false; }, 300000);
    FAIL() << "the run was not killed";
}

TEST_F (ScanRunTest, DeadMansFileOfAKilledRunIsRecoveredAtTheNextStart)
{
    bundles.linkTo ("ZQ Test Gain", "fx");
    const auto faulty = bundles.faultyCopy ("faulty", "prepare:hang");
    const auto childTemp = juce::File (TestHome::path()).getChildFile ("child-tmp");
    ASSERT_TRUE (childTemp.createDirectory().wasOk());

    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
    const auto child = runChild ({ self.toStdString(), "--gtest_filter=ScanRunChild.IsKilledWhileItMeasures" },
                                 { { childHomeVariable, TestHome::path() },
                                   { childSettingsVariable, settingsFile.getFullPathName().toStdString() },
                                   { childFolderVariable, bundles.getFolder().getFullPathName().toStdString() },
                                   { "TMPDIR", childTemp.getFullPathName().toStdString() } },
                                 300.0);
    ASSERT_TRUE (child.signalled && child.signal == SIGKILL) << child.output;

    // What the file scan found was written before plug-in code ran in the
    // killed process, so the next start knows the file the plug-in came from.
    const auto key = deadMansFileText();
    ASSERT_TRUE (key.startsWith ("VST3-ZQ Test Faulty-")) << key;
    EXPECT_FALSE (key.endsWithChar ('\n'));

    auto settings = openSettings();
    auto nextStart = std::make_unique<PluginScanManager> (formats, settings.get());
    const auto faultyType = knownType (*nextStart, "ZQ Test Faulty");
    ASSERT_TRUE (faultyType);
    EXPECT_EQ (PluginScanManager::getPluginKey (*faultyType), key);
    EXPECT_TRUE (log.contains ("RECOVERY: previous run crashed while probing '" + key + "' - auto-excluding it"));
    EXPECT_TRUE (nextStart->isExcluded (*faultyType));
    EXPECT_TRUE (nextStart->getBlacklistedFiles().contains (faulty));
    EXPECT_FALSE (PluginScanManager::getProbeDeadMansFile().exists());
    EXPECT_EQ (nextStart->getLatencySamples (*faultyType), -1) << "no latency is recorded for it";

    // Saved at once: a start after this one finds the same.
    {
        auto reread = openSettings();
        PluginScanManager third (formats, reread.get());
        EXPECT_TRUE (third.isExcluded (*faultyType));
        EXPECT_TRUE (third.getBlacklistedFiles().contains (faulty));
    }

    // A scan with the probe on leaves it alone (measuring it would hang here).
    nextStart->setLatencyProbeEnabled (true);
    Progress progress;
    ASSERT_TRUE (scan (*nextStart, true, progress));
    EXPECT_TRUE (nextStart->getScanLog().contains ("  skip probe 'ZQ Test Faulty' (its file is on the failed-scan list)"));
    EXPECT_EQ (progress.latencyFailures, 0);
}

TEST_F (ScanRunTest, ABlankDeadMansFileIsDeletedAndNothingExcluded)
{
    const auto deadMansFile = PluginScanManager::getProbeDeadMansFile();
    ASSERT_TRUE (deadMansFile.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (deadMansFile.replaceWithText ("  \n "));

    FileWriteCounter writes (settingsFile);
    auto settings = openSettings();
    PluginScanManager manager (formats, settings.get());
    EXPECT_FALSE (deadMansFile.exists());
    EXPECT_FALSE (log.contains ("RECOVERY"));
    EXPECT_TRUE (! writes.isWatching() || writes.count() >= 1) << "the settings are saved all the same";
}
} // namespace
} // namespace zq::test
