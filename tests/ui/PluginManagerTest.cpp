// The plug-in manager over the real scanner: a scan started from the window
// over ~/.vst3 and the stand-in for the system's folder, both in the private
// home, with good, slow, crashing and hanging kit plug-ins (progress, phase and log while it runs, the bad files failed, the
// good ones in the catalogue with their latencies, "only new" scanning
// nothing the second time); a window opened during a scan it did not start;
// the Live Mode refusal; the maintenance buttons and the display option.

#include "../scanning/ScannerTestSupport.h"

#include "services/Alerts.h"
#include "services/DisplayList.h"
#include "scanning/PluginScanManager.h"
#include "ui/settings/PluginManagerComponent.h"
#include "uiharness/Screenshots.h"
#include "uiharness/UiTest.h"

namespace zq::test
{
namespace
{
using Kind = PluginBucketList::Kind;

// Sorts ignoring case, so the result can be compared with a fixed list whatever order the
// catalogue keeps its types in.
juce::StringArray sortedNamesOf (const juce::Array<juce::PluginDescription>& descriptions)
{
    juce::StringArray names;
    for (const auto& d : descriptions)
        names.add (d.name);
    names.sort (true);
    return names;
}

class PluginManagerTest : public UiTest
{
protected:
    // Each test gets fresh folders, settings and manager; the component is created only when a
    // test calls open().
    void SetUp() override
    {
        // A fixed typeface keeps the text in the saved snapshots the same from one machine to the
        // next.
        juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypefaceName ("Liberation Sans");
        // Clears any fault setting left in the environment, so only the fault file written into a
        // faulty copy decides how that copy fails.
        setenv ("ZQ_TEST_FAULT", "", 1);
        unsetenv ("ZQ_TEST_FAULT_FILE");
        // The scanner children run the executable that programFile() names.
        PluginScannerCoordinator::setScannerExecutable (programFile());
        // A hanging file costs its scanner child this long, not minutes.
        PluginScanManager::setScanFileTimeoutMs (15000);
        // Wiping and recreating both folders means each scan sees exactly the bundles the test
        // installs; a folder that cannot be created stops SetUp there.
        for (auto folder : { vst3Folder, systemFolder })
        {
            folder.deleteRecursively();
            ASSERT_TRUE (folder.createDirectory().wasOk());
        }
        // The formats and the settings must exist before the manager is built, since it is
        // constructed over both.
        formats.addDefaultFormats();
        settings = openSettings();
        manager = std::make_unique<PluginScanManager> (formats, settings.get());
    }

    void TearDown() override
    {
        // The component goes first because it was built over *manager; the message pump then
        // delivers anything still queued before the folders vanish. The default per-file timeout
        // is restored so the shortened 15 s value does not carry into later tests in the same
        // process.
        component.reset();
        manager.reset();
        pumpMessages (50);
        PluginScanManager::setScanFileTimeoutMs (ParallelSubprocessScanPool::defaultPerFileTimeoutMs);
        vst3Folder.deleteRecursively();
        systemFolder.deleteRecursively();
        // The system folder is recreated empty, unlike ~/.vst3, so it still exists after the test.
        systemFolder.createDirectory();
        settingsFile.deleteFile();
    }

    // Every call opens a new PropertiesFile over the same XML file, which lets a test reread what
    // was written.
    std::unique_ptr<juce::PropertiesFile> openSettings() const
    {
        juce::PropertiesFile::Options options;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        return std::make_unique<juce::PropertiesFile> (settingsFile, options);
    }

    // The user's plug-in folder and the one that stands in for the system's,
    // where the scan looks by default: whatever the machine has installed in
    // its own folders stays out of these tests.
    juce::File vst3Folder { juce::File ("~/.vst3") };
    juce::File systemFolder { juce::String (TestHome::systemPluginFolder()) };

    // Links the kit bundle into the folder instead of copying it; the returned full path is the
    // form the manager's file lists use.
    juce::String install (const juce::String& productName, const juce::File& folder)
    {
        const auto link = folder.getChildFile (productName + ".vst3");
        EXPECT_TRUE (testPluginBundle (productName).createSymbolicLink (link, true));
        return link.getFullPathName();
    }

    // A copy of the faulty kit plug-in that fails as fault says.
    juce::String installFaulty (const juce::String& folderName, const juce::String& fault)
    {
        // Every faulty copy carries the same bundle name, so each gets its own subfolder; it is
        // copied, not linked, because the fault text written into it would otherwise change the
        // shared kit bundle.
        const auto copy = vst3Folder.getChildFile (folderName).getChildFile ("ZQ Test Faulty.vst3");
        EXPECT_TRUE (copy.getParentDirectory().createDirectory().wasOk());
        EXPECT_TRUE (testPluginBundle ("ZQ Test Faulty").copyDirectoryTo (copy));
        EXPECT_TRUE (copy.getChildFile ("Contents/x86_64-linux/zq-test-fault.txt").replaceWithText (fault));
        return copy.getFullPathName();
    }

    // Replaces any earlier component, so a reference from a previous open() must not be used
    // afterwards.
    PluginManagerComponent& open()
    {
        component = std::make_unique<PluginManagerComponent> (*manager);
        return *component;
    }

    // Gives up after 240 s and returns false; the component stops following once it sees the scan
    // end.
    bool waitForScanEnd() { return waitUntil ([this] { return ! component->isFollowingScan(); }, 240000); }

    juce::String logText() const { return component->logView.getText(); }

    // A name that does not exist yet keeps settings from earlier runs out of this manager.
    juce::File settingsFile = juce::File (TestHome::path()).getNonexistentChildFile ("manager", ".settings");
    juce::AudioPluginFormatManager formats;
    std::unique_ptr<juce::PropertiesFile> settings;
    std::unique_ptr<PluginScanManager> manager;
    std::unique_ptr<PluginManagerComponent> component;
    // Collects the alerts the window raises, so the tests can read them and answer them.
    Alerts::Recorder alerts;
};

//==============================================================================
// Scanning.

TEST_F (PluginManagerTest, AScanFromTheWindowSortsGoodAndBadPlugins)
{
    // Five files in all: two links in ~/.vst3, one in the system folder and two faulty copies,
    // which is the "Files on disk: 5" the log must report.
    install ("ZQ Test Gain", vst3Folder);
    install ("ZQ Test Latency", vst3Folder);
    install ("ZQ Test Slow", systemFolder);
    const auto crashing = installFaulty ("crashing", "construct:null");
    const auto hanging = installFaulty ("hanging", "construct:hang");

    auto& c = open();
    EXPECT_EQ (c.headers[Kind::AllPlugins].getText(), "All plugins (0)");
    EXPECT_EQ (c.statusLabel.getText(), "Plugin Manager");
    // Latency probing is switched on from the window, so the final status counts three latencies
    // measured.
    c.latencyProbeToggle.triggerClick();
    pumpMessages (50);
    ASSERT_TRUE (manager->isLatencyProbeEnabled());

    c.scanNowButton.triggerClick();
    // The scan starts asynchronously, so the window's state is read only once it is following.
    ASSERT_TRUE (waitUntil ([&] { return c.isFollowingScan(); }));
    EXPECT_EQ (c.scanNowButton.getButtonText(), "Scanning...");
    EXPECT_FALSE (c.scanNowButton.isEnabled());
    EXPECT_FALSE (c.scanOnlyNewButton.isEnabled());
    EXPECT_EQ (c.statusLabel.getText(), "Plugin Manager - scanning, please wait...");

    // The hanging file holds the file scan until its child is ended: the
    // window shows the phase, the progress, the log and the lists growing.
    ASSERT_TRUE (waitUntil ([&] {
        // While the hanging copy holds its scanner child (up to the 15 s timeout), the three good
        // plug-ins are already listed and the first phase shows progress.
        return c.phaseLabel.getText().startsWith ("1/2 Scanning: ") && c.progress > 0.0
               && c.list (Kind::AllPlugins).getNumRows() == 3;
    }, 120000)) << c.phaseLabel.getText() << " / " << logText();
    // The log must name exactly the two test folders, in this order, and no other search path.
    EXPECT_TRUE (logText().startsWith ("=== Phase 1: scanning (parallel) ===\n"
                                       "  Search path: " + vst3Folder.getFullPathName() + "\n"
                                       "  Search path: " + systemFolder.getFullPathName() + "\n"
                                       "  Files on disk: 5\n"))
        << "only the test's own folders and files: " << logText();
    EXPECT_EQ (c.headers[Kind::AllPlugins].getText(), "All plugins (3)") << "the lists grow during the scan";
    EXPECT_TRUE (saveSnapshot (c, "during-scan").existsAsFile());

    ASSERT_TRUE (waitForScanEnd()) << logText();
    // 3 new from the good bundles, 2 failed from the crashing and hanging copies, and 3 latencies
    // because probing was on.
    EXPECT_EQ (c.statusLabel.getText(),
               "Plugin Manager - 3 plugins (3 new, 2 failed scan, 3 latencies measured, 0 latency failures)");
    EXPECT_EQ (c.phaseLabel.getText(), "Idle");
    EXPECT_EQ (c.progress, 0.0);
    EXPECT_EQ (c.scanNowButton.getButtonText(), "Scan now");
    EXPECT_TRUE (c.scanNowButton.isEnabled());

    // The good ones are in the catalogue (new plug-ins stay out of My list)
    // with their latencies; the bad files are on the failed-scan list.
    const juce::StringArray good { "ZQ Test Gain", "ZQ Test Latency", "ZQ Test Slow" };
    EXPECT_EQ (sortedNamesOf (c.list (Kind::AllPlugins).getItems()), good);
    EXPECT_EQ (c.list (Kind::MyList).getNumRows(), 0);
    // Only the latency kit plug-in reports a delay, 64 samples; the others report 0.
    for (const auto& type : c.list (Kind::AllPlugins).getItems())
        EXPECT_EQ (manager->getLatencySamples (type), type.name == "ZQ Test Latency" ? 64 : 0) << type.name;
    // The failed list holds the same full paths that installFaulty returned.
    const auto failed = manager->getBlacklistedFiles();
    EXPECT_TRUE (failed.contains (crashing)) << failed.joinIntoString ("\n");
    EXPECT_TRUE (failed.contains (hanging)) << failed.joinIntoString ("\n");
    EXPECT_TRUE (logText().contains ("FAILED")) << logText();
    EXPECT_TRUE (logText().endsWith ("=== Done: 3 known (3 new, 2 failed scan), latencies: 3 ok, 0 failed ==="))
        << logText();

    // Nothing new the second time: the known and the failed files are skipped.
    c.scanOnlyNewButton.triggerClick();
    // The window is not following before the click, so waiting for the scan end straight away
    // would pass at once; waiting for the new log header first proves the second scan really ran.
    ASSERT_TRUE (waitUntil ([&] { return logText().startsWith ("=== Phase 1: scanning (NEW ONLY"); }));
    ASSERT_TRUE (waitForScanEnd()) << logText();
    EXPECT_EQ (c.statusLabel.getText(),
               "Plugin Manager - 3 plugins (0 new, 0 failed scan, 0 latencies measured, 0 latency failures)");
    // Known files and failed files are both skipped, leaving nothing to scan.
    EXPECT_TRUE (logText().contains ("  0 files to scan")) << logText();
}

// A window opened while a scan ran (one it did not start: the start-up check
// of the built-in folder, or a window closed since) showed "Idle" and never
// noticed the scan or its end.
TEST_F (PluginManagerTest, AWindowOpenedDuringAScanFollowsItToItsEnd)
{
    install ("ZQ Test Gain", vst3Folder);
    installFaulty ("hanging", "construct:hang");

    // The scan is started on the manager directly, before any window exists.
    manager->startScan (PluginScanManager::getDefaultSearchPaths(), {}, false);
    ASSERT_TRUE (manager->isScanning());
    // The window is created mid-scan and must pick up the scan already running.
    auto& c = open();

    EXPECT_FALSE (c.scanNowButton.isEnabled());
    EXPECT_EQ (c.scanNowButton.getButtonText(), "Scanning...");
    ASSERT_TRUE (waitUntil ([&] { return c.phaseLabel.getText().startsWith ("1/2 Scanning: "); }, 120000))
        << c.phaseLabel.getText();

    ASSERT_TRUE (waitUntil ([&] { return c.statusLabel.getText().contains ("plugins ("); }, 240000))
        << c.statusLabel.getText();
    // One good plug-in and the hanging copy failed; no latencies because probing was never
    // switched on in this test.
    EXPECT_EQ (c.statusLabel.getText(),
               "Plugin Manager - 1 plugins (1 new, 1 failed scan, 0 latencies measured, 0 latency failures)");
    EXPECT_EQ (c.phaseLabel.getText(), "Idle");
    EXPECT_TRUE (c.scanNowButton.isEnabled());
    EXPECT_EQ (c.headers[Kind::AllPlugins].getText(), "All plugins (1)");
    EXPECT_TRUE (logText().contains ("=== Done: 1 known")) << logText();
}

TEST_F (PluginManagerTest, ScanningIsRefusedInLiveMode)
{
    install ("ZQ Test Gain", vst3Folder);
    auto& c = open();
    // The lock is set after the window is open, so the refusal comes from the button click itself.
    manager->setLiveModeLock (true);

    // Both scan buttons must each raise exactly one alert, start nothing and stay usable.
    for (auto* button : { &c.scanNowButton, &c.scanOnlyNewButton })
    {
        alerts.clear();
        button->triggerClick();
        pumpMessages (50);
        ASSERT_EQ (alerts.size(), 1) << button->getButtonText();
        EXPECT_EQ (alerts.last().title, "Locked in Live Mode");
        EXPECT_TRUE (alerts.last().message.startsWith ("Plugin scanning is locked")) << alerts.last().message;
        EXPECT_FALSE (manager->isScanning());
        EXPECT_FALSE (c.isFollowingScan());
        EXPECT_EQ (c.scanNowButton.getButtonText(), "Scan now");
        EXPECT_TRUE (button->isEnabled());
    }
    // The refusal left the catalogue empty.
    EXPECT_EQ (manager->getKnownPluginList().getNumTypes(), 0);
}

//==============================================================================
// Maintenance and options.

TEST_F (PluginManagerTest, MaintenanceButtonsReportWhatTheyDid)
{
    auto& c = open();

    // A catalogue entry whose bundle file does not exist, added straight to the known list.
    juce::PluginDescription gone;
    gone.name = "Gone";
    gone.pluginFormatName = "VST3";
    gone.fileOrIdentifier = vst3Folder.getChildFile ("Gone.vst3").getFullPathName();
    manager->getKnownPluginList().addType (gone);
    // refreshLists brings the header to the new count before "remove missing" is tried.
    c.refreshLists();
    EXPECT_EQ (c.headers[Kind::AllPlugins].getText(), "All plugins (1)");
    c.removeMissingButton.triggerClick();
    pumpMessages (50);
    EXPECT_EQ (c.statusLabel.getText(), "Plugin Manager - 1 missing plugin(s) removed");
    EXPECT_EQ (c.headers[Kind::AllPlugins].getText(), "All plugins (0)");

    // Two failed-scan entries that match no file, only there to be cleared.
    manager->addToBlacklist ("/nowhere/a.vst3");
    manager->addToBlacklist ("/nowhere/b.vst3");
    c.clearBlacklistButton.triggerClick();
    pumpMessages (50);
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts.last().title, "Clear blacklist");
    EXPECT_TRUE (alerts.last().message.endsWith ("\n\nAfter clearing, click 'Scan now' to re-scan."));
    EXPECT_EQ (alerts.last().buttons, juce::StringArray ({ "Clear", "Cancel" }));
    // Answers are button indexes in the order Clear, Cancel, so 1 cancels and 0 clears.
    alerts.answerLast (1);
    EXPECT_EQ (manager->getBlacklistedFiles().size(), 2) << "Cancel keeps the list";
    c.clearBlacklistButton.triggerClick();
    pumpMessages (50);
    alerts.answerLast (0);
    EXPECT_TRUE (manager->getBlacklistedFiles().isEmpty());
    EXPECT_EQ (c.statusLabel.getText(), "Plugin Manager - 2 blacklist entries cleared");

    // The diagnostic dump goes to the manager's scan log, and the log view must show that log line
    // for line.
    c.diagnoseButton.triggerClick();
    pumpMessages (50);
    EXPECT_EQ (c.statusLabel.getText(), "Plugin Manager - Diagnostic dump appended to the log below");
    EXPECT_TRUE (logText().isNotEmpty());
    EXPECT_EQ (logText(), manager->getScanLog().joinIntoString ("\n"));
}

TEST_F (PluginManagerTest, CloseEndsTheDialogItStandsIn)
{
    // Close has to end only the dialog that holds this component.
    auto& c = open();
    {
        // Outside a dialog it ends nothing, not even the dialog that happens
        // to be modal elsewhere.
        juce::DialogWindow other ("Other", juce::Colours::black, true, false);
        other.enterModalState (false);
        c.closeButton.triggerClick();
        pumpMessages (50);
        EXPECT_TRUE (other.isCurrentlyModal());
        other.exitModalState (0);
    }

    juce::DialogWindow dialog ("Plugins", juce::Colours::black, true, false);
    // Non-owned content, because the component belongs to the fixture's unique_ptr; it is detached
    // before the dialog is destroyed.
    dialog.setContentNonOwned (&c, true);
    dialog.enterModalState (false);
    ASSERT_TRUE (dialog.isCurrentlyModal());
    c.closeButton.triggerClick();
    pumpMessages (50);
    EXPECT_FALSE (dialog.isCurrentlyModal());
    dialog.clearContentComponent();
}

TEST_F (PluginManagerTest, TheSecondaryDisplayOptionNeedsASecondDisplay)
{
    // A separate settings store inside the test home, with the secondary-display choice saved as
    // true before any window reads it.
    const auto settingsFolder = juce::File (TestHome::path()).getChildFile ("display-settings");
    juce::PropertiesFile::Options options;
    options.applicationName = "Display";
    options.filenameSuffix = ".settings";
    options.folderName = settingsFolder.getFullPathName();
    juce::ApplicationProperties store;
    store.setStorageParameters (options);
    store.getUserSettings()->setValue (PluginManagerComponent::secondaryDisplayKey, true);

    {
        // One primary display only.
        DisplayList::Fake oneDisplay { { DisplayList::makeDisplay ({ 0, 0, 1920, 1080 }, true) } };
        auto& c = open();
        // The toggle and its caption appear only after attachDisplaySettings.
        EXPECT_FALSE (c.secondaryDisplayToggle.isVisible()) << "hidden until settings are attached";
        int changes = 0;
        c.attachDisplaySettings (&store, [&] { ++changes; });
        EXPECT_TRUE (c.secondaryDisplayToggle.isVisible());
        EXPECT_TRUE (c.displayCaption.isVisible());
        // With one display the option is disabled, yet it still shows the stored true.
        EXPECT_FALSE (c.secondaryDisplayToggle.isEnabled());
        EXPECT_EQ (c.secondaryDisplayToggle.getTooltip(), "Connect a second display to use this option.");
        EXPECT_TRUE (c.secondaryDisplayToggle.getToggleState()) << "the stored choice stays";
    }

    // A second display placed to the right of the primary.
    DisplayList::Fake twoDisplays { { DisplayList::makeDisplay ({ 0, 0, 1920, 1080 }, true),
                                      DisplayList::makeDisplay ({ 1920, 0, 1920, 1080 }, false) } };
    auto& c = open();
    int changes = 0;
    c.attachDisplaySettings (&store, [&] { ++changes; });
    ASSERT_TRUE (c.secondaryDisplayToggle.isEnabled());
    // The click flips the stored true to false and calls the change callback once.
    c.secondaryDisplayToggle.triggerClick();
    pumpMessages (50);
    EXPECT_EQ (changes, 1);
    juce::PropertiesFile onDisk (store.getUserSettings()->getFile(), options);
    // A fresh PropertiesFile rereads the file with true as its default, so false proves the choice
    // was saved at once.
    EXPECT_FALSE (onDisk.getBoolValue (PluginManagerComponent::secondaryDisplayKey, true)) << "written at once";
}
} // namespace
} // namespace zq::test
