// A plug-in scan that Live Mode meets, on the real engine and the real
// scanner children: the scan is started from the Plugins page and Live Mode
// from the toolbar, with real clicks. The scan stops there, nothing it would
// still have found reaches the plug-in lists, the plug-ins the rack misses
// stay out of the channels (their latency does not change mid-show), and
// they load once Config Mode is back.

#include "SettingsWindowTestSupport.h"

#include "engine/RackChannel.h"
#include "engine/RackStateXml.h"
#include "harness/TestHome.h"
#include "harness/TestPlugins.h"
#include "scanning/PluginScannerCoordinator.h"
#include "ui/settings/PluginManagerComponent.h"
#include "uiharness/Screenshots.h"
#include "uiharness/XInput.h"
#include "harness/StoredSlotRestore.h"

namespace zq::test
{
namespace
{
class LiveModeScanTest : public SettingsWindowFixture
{
protected:
    void SetUp() override
    {
        setenv ("ZQ_TEST_FAULT", "", 1);
        unsetenv ("ZQ_TEST_FAULT_FILE");
        PluginScannerCoordinator::setScannerExecutable (programFile());
        // Were the scan not stopped, its hanging file would fail after this.
        PluginScanManager::setScanFileTimeoutMs (15000);
        vst3Folder.deleteRecursively();
        ASSERT_TRUE (vst3Folder.createDirectory().wasOk());
        SettingsWindowFixture::SetUp();
    }

    void TearDown() override
    {
        SettingsWindowFixture::TearDown();
        PluginScanManager::setScanFileTimeoutMs (ParallelSubprocessScanPool::defaultPerFileTimeoutMs);
        vst3Folder.deleteRecursively();
    }

    // A kit plug-in as the rack stored it, at a place under ~/.vst3 where
    // its file is not (yet).
    juce::PluginDescription storedAt (const juce::String& name, const juce::String& subfolder)
    {
        auto description = describeTestPlugin (name);
        description.fileOrIdentifier = vst3Folder.getChildFile (subfolder).getChildFile (name + ".vst3").getFullPathName();
        return description;
    }

    static void install (const juce::PluginDescription& description)
    {
        const juce::File bundle (description.fileOrIdentifier);
        EXPECT_TRUE (bundle.getParentDirectory().createDirectory().wasOk());
        EXPECT_TRUE (testPluginBundle (description.name).copyDirectoryTo (bundle));
    }

    // Restores a slot from its stored element; its file is missing, so the
    // slot keeps it as missing.
    void restoreMissing (int slot, const juce::PluginDescription& description)
    {
        juce::XmlElement element (RackStateXml::slotTag);
        element.setAttribute ("index", slot);
        element.addChildElement (description.createXml().release());
        restoreAsStoredSlot (channel (0), slot, element);
        ASSERT_TRUE (waitForLoads());
        settleMessages (20);
        ASSERT_TRUE (channel (0).slots[(size_t) slot].isMissing()) << log.text();
    }

    int channelLatency()
    {
        int total = channel (0).graph->paddingDelay;
        for (int s = 0; s < RackChannel::numSlots; ++s)
            if (auto* processor = processorIn (0, s))
                total += juce::jmax (0, processor->getLatencySamples());
        return total;
    }

    juce::File vst3Folder { juce::File ("~/.vst3") };
};

TEST_F (LiveModeScanTest, AScanRunningWhenLiveModeBeginsStopsAndTheMissingPluginsWaitForConfigMode)
{
    auto& scanner = engine->scanManager;
    addChannels ({ 2 });

    // The session's two plug-ins are missing: one adds latency, the other
    // (its latency known to be 0) would fit into the channel as it is.
    const auto latency = storedAt ("ZQ Test Latency", "held");
    const auto gain = storedAt ("ZQ Test Gain", "held");
    scanner.setLatencySamples (gain, 0);
    restoreMissing (0, latency);
    restoreMissing (1, gain);

    // Their files come back, with a plug-in whose scan never ends.
    install (latency);
    install (gain);
    const auto hanging = vst3Folder.getChildFile ("hanging").getChildFile ("ZQ Test Faulty.vst3");
    ASSERT_TRUE (testPluginBundle ("ZQ Test Faulty").copyDirectoryTo (hanging));
    ASSERT_TRUE (hanging.getChildFile ("Contents/x86_64-linux/zq-test-fault.txt").replaceWithText ("construct:hang"));

    main->setSize (1400, 760);
    ASSERT_TRUE (showAndFocus (*main));
    main->rebuildChannelColumns();
    auto& window = openSettingsWindow();
    window.setTopLeftPosition (700, 120); // clear of the toolbar's mode button
    auto& c = content (window);
    c.tabs.setCurrentTabIndex (c.tabs.getTabNames().indexOf ("Plugins"));
    auto& plugins = *c.pluginManager;
    ASSERT_TRUE (showAndFocus (window));

    // Scan now, as the user clicks it; the scan waits for the hanging file
    // once the two others are in.
    ASSERT_TRUE (XInput::click (screenCentre (plugins.scanNowButton)));
    ASSERT_TRUE (runMessagesUntil ([&] { return scanner.isScanning() && scanner.getKnownPluginList().getNumTypes() == 2; },
                                   120.0))
        << scanner.getScanLog().joinIntoString ("\n");
    EXPECT_EQ (channelLatency(), 0);

    // On stage: CONFIG, then "Enter Live Mode".
    ASSERT_TRUE (showAndFocus (*main));
    ASSERT_TRUE (XInput::click (screenCentre (main->modeButton)));
    int question = -1;
    ASSERT_TRUE (runMessagesUntil ([&] { return (question = alerts.newestTitled ("Switch to Live Mode?")) >= 0; }, 10.0));
    ASSERT_TRUE (alerts.answer (question, 0));
    ASSERT_TRUE (engine->performanceMode.isLive());

    ASSERT_TRUE (runMessagesUntil ([&] { return ! scanner.isScanning(); }, 120.0));
    ASSERT_TRUE (runMessagesUntil ([&] { return plugins.statusLabel.getText().contains ("plugins ("); }, 10.0));
    EXPECT_TRUE (plugins.statusLabel.getText().endsWith (" - stopped when Live Mode began"))
        << plugins.statusLabel.getText();
    EXPECT_FALSE (scanner.getBlacklistedFiles().contains (hanging.getFullPathName()))
        << "the hanging file was never judged: the lists did not change on stage";
    EXPECT_TRUE (log.contains ("[PerformanceMode] a plugin scan ended in Live Mode: missing plugins are tried again "
                               "when Config Mode begins"))
        << log.text();

    // Nothing loads by itself mid-show, not even what would fit.
    settleMessages (500);
    EXPECT_EQ (engine->rackEngine.pendingLoadCount.load(), 0);
    EXPECT_EQ (channel (0).getSlotNode (0), nullptr);
    EXPECT_EQ (channel (0).getSlotNode (1), nullptr);
    EXPECT_TRUE (channel (0).slots[0].isMissing());
    EXPECT_TRUE (channel (0).slots[1].isMissing());
    EXPECT_EQ (channelLatency(), 0) << "the channel's latency did not change on stage";
    saveWindowImage (window, "plugins-page-scan-stopped");
    saveWindowImage (*main, "rack-in-live-mode");

    // Off stage: LIVE goes back to Config Mode, and both plug-ins load.
    ASSERT_TRUE (XInput::click (screenCentre (main->modeButton)));
    ASSERT_TRUE (runMessagesUntil ([&] { return ! engine->performanceMode.isLive(); }, 10.0));
    ASSERT_TRUE (runMessagesUntil ([&] { return channel (0).getSlotNode (0) != nullptr
                                                && channel (0).getSlotNode (1) != nullptr; }, 60.0))
        << log.text();
    EXPECT_EQ (channel (0).getSlotPluginName (0), latency.name);
    EXPECT_EQ (channel (0).getSlotPluginName (1), gain.name);
    EXPECT_EQ (channelLatency(), 64);
    settleMessages (400); // the slots' next poll
    saveWindowImage (*main, "rack-back-in-config-mode");
}
} // namespace
} // namespace zq::test
