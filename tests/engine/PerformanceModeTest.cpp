/*
 * Tests the persisted live/config switch, in which PerformanceMode writes an integer under
 * "zqPerformanceMode" in a JUCE PropertiesFile, tells its change listeners and logs one line for
 * each real switch. The fixture owns a GUI initialiser, a captured log and a settings file that no
 * other test uses. The listener count is checked only after pumpMessages has run the message loop,
 * because that is how the broadcasts get delivered. The last test uses Alerts::Recorder to capture
 * the locked-feature notice rather than show it.
 */
#include "engine/PerformanceMode.h"

#include "services/Alerts.h"
#include "harness/ChangeCounter.h"
#include "harness/CapturedLog.h"
#include "harness/TestHome.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <gtest/gtest.h>

namespace zq
{
namespace
{
class PerformanceModeTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI gui;
    test::CapturedLog log;
    // getNonexistentChildFile picks a new file name for each fixture, so no test starts from a
    // mode stored by another.
    juce::File file = juce::File (test::TestHome::path()).getNonexistentChildFile ("mode", ".settings");

    std::unique_ptr<juce::PropertiesFile> openSettings() const
    {
        juce::PropertiesFile::Options options;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        options.millisecondsBeforeSaving = 3000;
        return std::make_unique<juce::PropertiesFile> (file, options);
    }

    // Change broadcasts arrive asynchronously on the message thread, so 50 ms of dispatching lets
    // them reach the listener before it is counted.
    static void pumpMessages() { juce::MessageManager::getInstance()->runDispatchLoopUntil (50); }
};

TEST_F (PerformanceModeTest, EachSwitchIsStoredAnnouncedAndLoggedOnce)
{
    auto settings = openSettings();
    PerformanceMode mode (settings.get());
    test::ChangeCounter listener;
    mode.addChangeListener (&listener);
    EXPECT_EQ (mode.getMode(), PerformanceMode::Config);
    EXPECT_FALSE (mode.isLive());

    mode.setMode (PerformanceMode::Live);
    pumpMessages();
    EXPECT_TRUE (mode.isLive());
    EXPECT_EQ (listener.count, 1);
    EXPECT_EQ (log.countContaining ("[PerformanceMode] switched to LIVE"), 1);
    EXPECT_FALSE (settings->needsToBeSaved()) << "saved at once, not after the store's delay";
    // A second PropertiesFile on the same path reads only what is on disk, so this shows that the
    // value reached the file.
    EXPECT_EQ (openSettings()->getIntValue ("zqPerformanceMode", -1), 1);

    // The same mode again: nothing is written, announced or logged.
    ASSERT_TRUE (file.deleteFile());
    mode.setMode (PerformanceMode::Live);
    pumpMessages();
    EXPECT_FALSE (file.exists());
    EXPECT_EQ (listener.count, 1);
    EXPECT_EQ (log.countContaining ("switched to"), 1);

    mode.setMode (PerformanceMode::Config);
    pumpMessages();
    EXPECT_EQ (listener.count, 2);
    EXPECT_EQ (log.countContaining ("[PerformanceMode] switched to CONFIG"), 1);
    EXPECT_EQ (openSettings()->getIntValue ("zqPerformanceMode", -1), 0);
    mode.removeChangeListener (&listener);
}

TEST_F (PerformanceModeTest, EveryStartIsInConfigWhateverWasStored)
{
    {
        auto settings = openSettings();
        PerformanceMode mode (settings.get());
        mode.setMode (PerformanceMode::Live);
    }
    auto settings = openSettings();
    ASSERT_EQ (settings->getIntValue ("zqPerformanceMode"), 1);
    // The stored 1 is read back above, yet the new instance starts in Config.
    PerformanceMode restarted (settings.get());
    EXPECT_EQ (restarted.getMode(), PerformanceMode::Config);

    // A null settings pointer is accepted: switching still works and only the persisting is
    // skipped.
    PerformanceMode withoutSettings (nullptr);
    withoutSettings.setMode (PerformanceMode::Live);
    EXPECT_TRUE (withoutSettings.isLive());
}

TEST_F (PerformanceModeTest, LockedAlertIsOneTranslatedNoticeThatDoesNotBlock)
{
    Alerts::Recorder alerts;
    PerformanceMode::showLockedAlert ("MIDI Learn");
    ASSERT_EQ (alerts.size(), 1);
    const auto& shown = alerts.last();
    EXPECT_EQ (shown.icon, juce::MessageBoxIconType::InfoIcon);
    EXPECT_EQ (shown.title, "Locked in Live Mode");
    EXPECT_EQ (shown.message, "MIDI Learn is locked while Live Mode is active.\n\n"
                              "Click LIVE in the main window's toolbar to switch back to Config Mode, where "
                              "configuration changes are allowed.");
    EXPECT_EQ (shown.buttons, juce::StringArray ("OK"));
    // No result callback means the notice is shown without waiting for an answer.
    EXPECT_FALSE (shown.onResult);

    // The translation keys are the English pieces of the notice, so each piece is translated on
    // its own and the feature name passes through unchanged into "<feature> <locked>\n\n<hint>".
    // The false argument keeps the keys case-sensitive.
    juce::LocalisedStrings::setCurrentMappings (new juce::LocalisedStrings (
        "language: Test\n"
        "\"Locked in Live Mode\" = \"T-title\"\n"
        "\"is locked while Live Mode is active.\" = \"T-locked\"\n"
        "\"Click LIVE in the main window's toolbar to switch back to Config Mode, where configuration changes are "
        "allowed.\" = \"T-hint\"\n"
        "\"OK\" = \"T-ok\"\n",
        false));
    PerformanceMode::showLockedAlert ("T-feature");
    // Clearing the mappings straight away keeps later tests on the untranslated text.
    juce::LocalisedStrings::setCurrentMappings (nullptr);

    ASSERT_EQ (alerts.size(), 2);
    EXPECT_EQ (alerts.last().title, "T-title");
    EXPECT_EQ (alerts.last().message, "T-feature T-locked\n\nT-hint");
    EXPECT_EQ (alerts.last().buttons, juce::StringArray ("T-ok"));
}
} // namespace
} // namespace zq
