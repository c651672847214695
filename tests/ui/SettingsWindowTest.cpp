// The settings window on the real engine: one window at a time with its tabs
// in order, its bounds kept in the settings, its place among the windows
// deleted before the engine; each Stability choice written at once and read
// back by its owner; the language switch; Live Mode from the Performance
// page with the window's locks following the mode; a picture of each tab.

#include "SettingsWindowTestSupport.h"

#include "../engine/RackTestSupport.h"

#include "services/DisplayList.h"
#include "services/FileChoosers.h"
#include "services/PopupMenus.h"
#include "services/TopLevelWindowRegistry.h"
#include "services/UiLanguage.h"
#include "services/WindowOwnership.h"
#include "ui/widgets/ZQLookAndFeel.h"
#include "harness/JackTestClient.h"
#include "harness/TestDisplay.h"
#include "harness/WindowManager.h"
#include "platform/KnownFolders.h"
#include "ui/settings/HelpMenu.h"
#include "uiharness/Screenshots.h"
#include "uiharness/UiTest.h"
#include "ui/settings/AudioSettingsComponent.h"
#include "ui/settings/PerformanceModePanel.h"
#include "ui/settings/PluginManagerComponent.h"
#include "ui/settings/SettingsDocumentWindow.h"
#include "ui/settings/SettingsWindowBuilder.h"
#include "ui/settings/StabilityTab.h"

#include <algorithm>
#include <cmath>
#include <iostream>

namespace zq::test
{
namespace
{
using Bounds = juce::Rectangle<int>;
using StabilityTab = AudioSettingsComponent::StabilityTab;

class SettingsWindowTest : public SettingsWindowFixture
{
protected:
    SettingsDocumentWindow& openSettings() { return openSettingsWindow(); }

    StabilityTab& stability() { return *content (*SettingsWindowBuilder::getOpenWindow()).stabilityTab; }
    PerformanceModePanel& performancePanel() { return *content (*SettingsWindowBuilder::getOpenWindow()).performance; }

    // What a fresh read of the settings file finds: every choice is written
    // at once, not at the store's 3-second save.
    juce::String onDisk (const char* key)
    {
        juce::PropertiesFile file (settings.options);
        return file.containsKey (key) ? file.getValue (key) : juce::String ("(absent)");
    }

    void storeBounds (const juce::String& text)
    {
        settings.user().setValue (SettingsDocumentWindow::boundsKey, text);
        settings.user().saveIfNeeded();
    }

};

//==============================================================================
// The window.

TEST_F (SettingsWindowTest, OpensOnceWithItsTabsInOrder)
{
    ASSERT_TRUE (main->settingsButton.isEnabled());
    auto& window = openSettings();

    EXPECT_EQ (window.getName(), "Zantoq Engineer Corvane - Audio & Stability Settings");
    // Not above the main window for good: a click there brings the main
    // window and its Mute All forward.
    EXPECT_FALSE (window.isAlwaysOnTop());
    EXPECT_TRUE (window.isResizable());
    EXPECT_EQ (window.getConstrainer()->getMinimumWidth(), 900);
    EXPECT_EQ (window.getConstrainer()->getMinimumHeight(), 640);
    EXPECT_EQ (window.getConstrainer()->getMaximumWidth(), 4096);

    auto& c = content (window);
    EXPECT_EQ (c.tabs.getTabNames(), juce::StringArray ({ "Performance", "Audio", "Stability", "Plugins", "MIDI", "Diagnostics" }));
    EXPECT_EQ (c.tabs.getCurrentTabIndex(), 0);
    EXPECT_EQ (c.tabs.getTabBarDepth(), 32);
    for (int i = 0; i < c.tabs.getNumTabs(); ++i)
        EXPECT_EQ (c.tabs.getTabBackgroundColour (i), juce::Colour (0xff1e1e2e));
    EXPECT_EQ (c.helpButton.getButtonText(), "Help");
    EXPECT_EQ (c.helpButton.getTooltip(), "Open the help window.");

    // The bottom strip holds the Help button; the tabs take the rest.
    c.setSize (1020, 880);
    EXPECT_EQ (c.tabs.getBounds(), Bounds (0, 0, 1020, 830));
    EXPECT_EQ (c.helpButton.getBounds(), Bounds (10, 838, 110, 34));

    {
        PopupMenus::Recorder menus;
        click (c.helpButton);
        ASSERT_EQ (menus.size(), 1);
        EXPECT_EQ (menus.items (0)[0].id, HelpMenu::helpItem);
        menus.chooseInLast (0);
    }

    // A second click brings the same window forward and builds nothing.
    auto* first = &window;
    main->settingsButton.triggerClick();
    settleMessages (50);
    EXPECT_EQ (SettingsWindowBuilder::getOpenWindow(), first);
    EXPECT_EQ (windows.size(), 1);

    // Closed, it is gone, and the next click builds it anew.
    window.closeButtonPressed();
    EXPECT_EQ (SettingsWindowBuilder::getOpenWindow(), nullptr);
    EXPECT_EQ (windows.size(), 0);
    openSettings();
    EXPECT_EQ (windows.size(), 1);
}

// The settings window once deleted itself only from its close button, so at
// shutdown it could outlive the engine it listens to.
TEST_F (SettingsWindowTest, TheWindowIsDeletedWithTheOtherTopLevelWindowsBeforeTheEngine)
{
    juce::Component::SafePointer<SettingsDocumentWindow> window (&openSettings());
    EXPECT_TRUE (windows.contains (window.getComponent()));

    windows.closeAll(); // what shutdown does before it deletes the engine
    EXPECT_EQ (window.getComponent(), nullptr);
    engine->performanceMode.setMode (PerformanceMode::Live);
    settleMessages();

    // Without the application's registry the main component keeps it, and
    // deletes it with itself.
    main->setTopLevelWindows (nullptr);
    window = &openSettings();
    main.reset();
    EXPECT_EQ (window.getComponent(), nullptr);
}

TEST_F (SettingsWindowTest, BoundsRoundTripThroughTheSettings)
{
    // The default placement: 1020 x 880 centred on the primary display's work area.
    const Bounds centred (450, 100, 1020, 880);
    const struct
    {
        const char* stored;
        Bounds expected;
        const char* why;
    } cases[] = {
        { "", centred, "nothing stored" },
        { "100 50 899 700", centred, "899 wide is too narrow" },
        { "100 50 1000 639", centred, "639 high is too low" },
        { "100 50 900 640", Bounds (100, 50, 900, 640), "exactly the minimum is applied" },
        { "40,60,1200,900", Bounds (40, 60, 1200, 900), "commas separate as well" },
        { "oops", centred, "unparsable" },
        { "5000 3000 1000 700", centred, "off every display" },
        { "-1500 100 1000 700", centred, "left of every display" },
        { "-500 100 1000 700", Bounds (0, 100, 1000, 700), "partly on the display: brought whole onto it" },
        { "1500 600 1000 700", Bounds (920, 380, 1000, 700), "past the right edge and the bottom" },
    };
    for (const auto& c : cases)
    {
        storeBounds (c.stored);
        auto& window = openSettings();
        EXPECT_EQ (window.getBounds(), c.expected) << c.why << " (" << c.stored << ")";
        window.closeButtonPressed();
    }

    // Moved and resized, then closed: the next opening restores exactly that.
    auto& window = openSettings();
    window.setBounds (300, 200, 1111, 777);
    window.closeButtonPressed();
    EXPECT_EQ (onDisk (SettingsDocumentWindow::boundsKey), "300 200 1111 777") << "stored on closing";
    EXPECT_EQ (openSettings().getBounds(), Bounds (300, 200, 1111, 777));
}

// Under a window manager the window is framed after it is placed: opened and
// closed again and again it comes back where it was, never lower.
TEST_F (SettingsWindowTest, BoundsRoundTripExactlyUnderAWindowManager)
{
    const char* display = std::getenv ("DISPLAY");
    ASSERT_NE (display, nullptr);
    WindowManager manager (display);

    storeBounds ("300 200 1000 700");
    for (int opening = 1; opening <= 4; ++opening)
    {
        auto& window = openSettings();
        // Time for the manager to frame it (longer under load), and for a
        // creep to show. The bounds are those asked for before the frame
        // comes, so the frame is waited for too.
        EXPECT_TRUE (runMessagesUntil ([&] {
            return ! WindowOwnership::frameOf (window).isEmpty() && window.getBounds() == Bounds (300, 200, 1000, 700);
        }, 20.0)) << "opening " << opening << ": " << window.getBounds().toString();
        settleMessages (600);
        // A late move of the manager's is put back on the placement's timer,
        // which a loaded machine may run late.
        EXPECT_TRUE (runMessagesUntil ([&] { return window.getBounds() == Bounds (300, 200, 1000, 700); }, 10.0))
            << "opening " << opening << ": " << window.getBounds().toString();
        window.closeButtonPressed();
        EXPECT_EQ (onDisk (SettingsDocumentWindow::boundsKey), "300 200 1000 700") << "opening " << opening;
    }
}

// The manager frames a new window after it is placed and has it a frame's
// width lower and further right until it is put back. Closed meanwhile, the
// window keeps the place it is being put at.
TEST_F (SettingsWindowTest, ClosedWhileBeingPlacedItKeepsThePlaceItIsPutAt)
{
    WindowManager manager (TestDisplay::name());
    storeBounds ("300 200 1000 700");
    auto& window = openSettings();
    ASSERT_TRUE (window.isBeingPlaced());

    window.setBounds (301, 220, 1000, 700); // where the framing leaves it for a moment
    window.closeButtonPressed();
    EXPECT_EQ (onDisk (SettingsDocumentWindow::boundsKey), "300 200 1000 700");
}

TEST_F (SettingsWindowTest, ADragStoresTheBoundsOnceWhenItComesToRest)
{
    auto& window = openSettings();
    settleMessages (20);
    const auto file = settings.user().getFile();
    const auto before = onDisk (SettingsDocumentWindow::boundsKey);
    const auto writtenBefore = file.getLastModificationTime();

    // A drag: the window moves every 10 ms. A loaded machine may stall the
    // program for longer than the resting time between two moves, and the
    // window has then rested: only a drag without such a stall is checked.
    double longestGapMs = 0.0;
    auto lastMove = juce::Time::getMillisecondCounterHiRes();
    for (int step = 0; step < 30; ++step)
    {
        window.setTopLeftPosition (100 + 5 * step, 80 + step);
        const auto now = juce::Time::getMillisecondCounterHiRes();
        longestGapMs = std::max (longestGapMs, now - lastMove);
        lastMove = now;
        settleMessages (10);
    }
    if (longestGapMs < SettingsDocumentWindow::restingDelayMs)
    {
        EXPECT_EQ (onDisk (SettingsDocumentWindow::boundsKey), before) << "nothing written while the window moves";
        EXPECT_EQ (file.getLastModificationTime(), writtenBefore);
    }
    else
    {
        std::cout << "The drag stalled for " << longestGapMs << " ms: writes during it are not checked\n";
    }

    const auto atRest = window.getBounds().toString();
    EXPECT_TRUE (runMessagesUntil ([&] { return onDisk (SettingsDocumentWindow::boundsKey) == atRest; }, 10.0))
        << "stored once the move has rested";
}

TEST_F (SettingsWindowTest, OffScreenBoundsAreCentredOnThePrimaryOfTwoDisplays)
{
    const DisplayList::Fake twoDisplays { { DisplayList::makeDisplay ({ 0, 0, 1920, 1080 }, false),
                                            DisplayList::makeDisplay ({ 1920, 0, 1280, 1024 }, true) } };
    storeBounds ("2000 100 1000 700");
    auto& onSecond = openSettings();
    EXPECT_EQ (onSecond.getBounds(), Bounds (2000, 100, 1000, 700)) << "on the second display";
    onSecond.closeButtonPressed();

    storeBounds ("4000 2000 1000 700");
    EXPECT_EQ (openSettings().getBounds(), Bounds (2050, 72, 1020, 880)) << "centred on the primary";
}

//==============================================================================
// Stability tab.

TEST_F (SettingsWindowTest, StabilityPageShowsTheStoredChoices)
{
    settings.user().setValue ("autoSaveIntervalSec", 90);
    settings.user().setValue ("autoSaveEnabled", true);
    settings.user().setValue ("preflightSubprocessEnabled", true);
    settings.user().setValue ("watchdogNanInfDetection", true);
    settings.user().setValue ("useDirect2DRendering", false);
    settings.user().setValue ("uiLanguage", "es");
    settings.user().saveIfNeeded();
    restartEngine();

    openSettings();
    auto& tab = stability();
    EXPECT_EQ (engine->sessionManager.getAutoSaveIntervalSeconds(), 60) << "90 is read as 60";
    EXPECT_EQ (tab.intervalCombo.getText(), "60 s");
    EXPECT_TRUE (tab.autoSaveToggle.getToggleState());
    EXPECT_TRUE (tab.preflightToggle.getToggleState());
    EXPECT_TRUE (tab.nanToggle.getToggleState());
    EXPECT_FALSE (tab.direct2DToggle.getToggleState());
    EXPECT_EQ (tab.languageCombo.getSelectedId(), 2);
    EXPECT_EQ (tab.folderPath.getText(), engine->sessionManager.getSessionsFolder().getFullPathName());
    EXPECT_TRUE (tab.isEnabled());

    // Choosing the interval already in force changes nothing.
    settings.user().setValue ("autoSaveIntervalSec", 90);
    tab.intervalCombo.setSelectedId (1, juce::dontSendNotification);
    tab.intervalCombo.setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (settings.user().getIntValue ("autoSaveIntervalSec"), 90) << "no write";
}

TEST_F (SettingsWindowTest, EachStabilityChoiceIsWrittenAtOnceAndReadByItsOwner)
{
    openSettings();
    auto& tab = stability();
    auto& sessions = engine->sessionManager;

    click (tab.preflightToggle);
    EXPECT_EQ (onDisk ("preflightSubprocessEnabled"), "1");
    EXPECT_TRUE (engine->scanManager.isPreflightSubprocessEnabled());
    EXPECT_TRUE (engine->scanManager.isPreflightEffective());

    click (tab.nanToggle);
    EXPECT_EQ (onDisk ("watchdogNanInfDetection"), "1");
    EXPECT_TRUE (engine->watchdogSettings.nanInfDetection.load());

    EXPECT_FALSE (sessions.isTimerRunning());
    click (tab.autoSaveToggle);
    EXPECT_EQ (onDisk ("autoSaveEnabled"), "1");
    EXPECT_TRUE (sessions.isAutoSaveEnabled());
    EXPECT_EQ (sessions.getTimerInterval(), 60000) << "the fresh install's interval";

    tab.intervalCombo.setSelectedId (3, juce::sendNotificationSync);
    EXPECT_EQ (onDisk ("autoSaveIntervalSec"), "120");
    EXPECT_EQ (sessions.getTimerInterval(), 120000);
    click (tab.autoSaveToggle);
    EXPECT_FALSE (sessions.isTimerRunning());
    tab.intervalCombo.setSelectedId (1, juce::sendNotificationSync);
    EXPECT_EQ (onDisk ("autoSaveIntervalSec"), "30");
    EXPECT_FALSE (sessions.isTimerRunning()) << "auto-save off: the timer stays stopped";

    int displayCallbacks = 0;
    tab.onDisplaySettingsChanged = [&] { ++displayCallbacks; };
    click (tab.direct2DToggle);
    EXPECT_EQ (onDisk ("useDirect2DRendering"), "0");
    EXPECT_EQ (displayCallbacks, 1);
    EXPECT_TRUE (tab.direct2DToggle.getTooltip().contains ("one renderer"));

    // The next start reads every choice back.
    restartEngine();
    EXPECT_TRUE (engine->scanManager.isPreflightSubprocessEnabled());
    EXPECT_TRUE (engine->watchdogSettings.nanInfDetection.load());
    EXPECT_FALSE (engine->sessionManager.isAutoSaveEnabled());
    EXPECT_EQ (engine->sessionManager.getAutoSaveIntervalSeconds(), 30);
}

TEST_F (SettingsWindowTest, TheNanSwitchSilencesANanPlugInOfTheRack)
{
    ASSERT_NE (engine->deviceManager.getCurrentAudioDevice(), nullptr);
    auto& rack = engine->rackEngine;
    const int index = rack.addChannel (2);
    ASSERT_TRUE (insertTestPlugin (rack, index, 0, "ZQ Test NaN"));

    // What the rack sends to the server's first two outputs.
    JackTestClient listener (server.name(), 0, 2, 0.5);
    const auto outs = listener.findPorts ("ZQCorvane:out_", true);
    ASSERT_GE (outs.size(), 2u);
    for (int ch = 0; ch < 2; ++ch)
        ASSERT_TRUE (listener.connect (outs[(size_t) ch], listener.inputPort (ch)));

    auto outputHasNonFinite = [&]
    {
        // Blocks already under way may still have read the switch's old value.
        const auto target = engine->getCallbackCount() + 4;
        EXPECT_TRUE (runMessagesUntil ([&] { return engine->getCallbackCount() >= target; }));
        listener.startRecording();
        EXPECT_TRUE (listener.waitForRecording (30.0));
        for (int ch = 0; ch < 2; ++ch)
            for (float sample : listener.recorded (ch))
                if (! std::isfinite (sample))
                    return true;
        return false;
    };

    openSettings();
    auto& toggle = stability().nanToggle;
    ASSERT_FALSE (toggle.getToggleState());
    EXPECT_TRUE (outputHasNonFinite()) << "the plug-in's NaN reaches the device";
    click (toggle);
    EXPECT_FALSE (outputHasNonFinite()) << "silenced";
    click (toggle);
    EXPECT_TRUE (outputHasNonFinite());
}

TEST_F (SettingsWindowTest, SessionsFolderIsChosenCancelledAndReset)
{
    FileChoosers::Recorder choosers;
    openSettings();
    auto& tab = stability();
    const auto desktopDefault = KnownFolders::desktop().getChildFile ("ZQ Corvane Sessions");

    click (tab.changeFolderButton);
    ASSERT_EQ (choosers.size(), 1);
    EXPECT_EQ (choosers.last().title, "Choose where to keep your sessions");
    EXPECT_EQ (choosers.last().initialLocation, engine->sessionManager.getSessionsFolder());
    EXPECT_TRUE ((choosers.last().flags & juce::FileBrowserComponent::canSelectDirectories) != 0);
    EXPECT_TRUE ((choosers.last().flags & juce::FileBrowserComponent::canSelectFiles) == 0);

    choosers.answerLast ({}); // cancelled
    EXPECT_EQ (onDisk ("sessionsFolder"), "(absent)");

    const auto chosen = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Shows");
    click (tab.changeFolderButton);
    choosers.answerLast ({ chosen });
    EXPECT_EQ (onDisk ("sessionsFolder"), chosen.getFullPathName());
    EXPECT_EQ (engine->sessionManager.getSessionsFolder(), chosen);
    EXPECT_EQ (tab.folderPath.getText(), chosen.getFullPathName());

    click (tab.resetFolderButton);
    EXPECT_EQ (onDisk ("sessionsFolder"), "(absent)");
    EXPECT_EQ (tab.folderPath.getText(), desktopDefault.getFullPathName());
}

// At the window's least size the Stability page is taller than its room: it
// scrolls, and its last sections come into view whole.
TEST_F (SettingsWindowTest, TheStabilityPageScrollsToItsLastSectionsAtTheLeastSize)
{
    auto& window = openSettings();
    window.setSize (SettingsDocumentWindow::minimumWidth, SettingsDocumentWindow::minimumHeight);
    content (window).tabs.setCurrentTabIndex (2);
    pumpMessages (100);
    auto& tab = stability();
    ASSERT_TRUE (tab.isShowing());
    const auto inView = [&] (juce::Component& c)
    { return ! c.getBounds().isEmpty() && tab.getScreenBounds().contains (c.getScreenBounds()); };
    EXPECT_TRUE (inView (tab.preflightToggle));
    EXPECT_FALSE (inView (tab.languageCombo)) << "the page fits its room; this test no longer shows the scrolling";

    auto* viewport = tab.languageCombo.findParentComponentOfClass<juce::Viewport>();
    ASSERT_NE (viewport, nullptr) << "the page does not scroll";
    viewport->setViewPositionProportionately (0.0, 1.0);
    for (juce::Component* c : { (juce::Component*) &tab.direct2DToggle, (juce::Component*) &tab.languageCombo })
        EXPECT_TRUE (inView (*c)) << c->getScreenBounds().toString() << " outside " << tab.getScreenBounds().toString();
    EXPECT_EQ (tab.languageCombo.getWidth(), 160);
}

TEST_F (SettingsWindowTest, SpanishIsStoredAndAnnouncedInSpanishWhileTheWindowKeepsItsTexts)
{
    auto& window = openSettings();
    auto& tab = stability();
    tab.languageCombo.setSelectedId (2, juce::sendNotificationSync);

    EXPECT_EQ (onDisk ("uiLanguage"), "es");
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts.last().message, "Reinicie Zantoq Engineer Corvane para aplicar el cambio de idioma.");
    EXPECT_NE (alerts.last().title, "Restart required");
    EXPECT_EQ (alerts.last().title, juce::translate ("Restart required"));
    EXPECT_TRUE (alerts.last().notice) << "told on the board: nothing to answer";
    EXPECT_EQ (alerts.last().buttons, juce::StringArray ("OK"));

    // The open window keeps its texts; the next one is built in Spanish.
    EXPECT_EQ (window.getName(), "Zantoq Engineer Corvane - Audio & Stability Settings");
    EXPECT_TRUE (content (window).tabs.getTabNames().contains ("Stability"));
    window.closeButtonPressed();
    auto& reopened = openSettings();
    EXPECT_EQ (reopened.getName(), juce::translate ("Zantoq Engineer Corvane - Audio & Stability Settings"));
    EXPECT_NE (reopened.getName(), "Zantoq Engineer Corvane - Audio & Stability Settings");
    EXPECT_EQ (stability().languageCombo.getSelectedId(), 2);

    stability().languageCombo.setSelectedId (1, juce::sendNotificationSync);
    EXPECT_EQ (onDisk ("uiLanguage"), "en");
    EXPECT_EQ (alerts.last().title, "Restart required");
}

//==============================================================================
// Performance page and the Live Mode locks.

TEST_F (SettingsWindowTest, LiveModeIsEnteredFromThePanelAfterItsQuestion)
{
    openSettings();
    auto& panel = performancePanel();
    auto& mode = engine->performanceMode;
    EXPECT_EQ (panel.modeLabel.getText(), "CONFIG");
    EXPECT_EQ (panel.modeLabel.findColour (juce::Label::textColourId), juce::Colour (0xff90ee90));
    EXPECT_TRUE (panel.descriptionLabel.getText().startsWith ("[CONFIG] Config mode: full editing is enabled."));

    // Cancelled: the toggles go back to Config at once.
    click (panel.liveButton);
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts.last().title, "Switch to Live Mode?");
    EXPECT_EQ (alerts.last().buttons, juce::StringArray ({ "Enter Live Mode", "Cancel" }));
    EXPECT_EQ (alerts.last().icon, juce::MessageBoxIconType::WarningIcon);
    EXPECT_TRUE (panel.liveButton.getToggleState()) << "awaiting the answer";
    EXPECT_EQ (panel.modeLabel.getText(), "CONFIG");
    alerts.answerLast (1);
    EXPECT_FALSE (mode.isLive());
    EXPECT_TRUE (panel.configButton.getToggleState());
    EXPECT_FALSE (panel.liveButton.getToggleState());

    click (panel.liveButton);
    ASSERT_EQ (alerts.size(), 2);
    alerts.answerLast (0);
    EXPECT_TRUE (mode.isLive());
    ASSERT_TRUE (runMessagesUntil ([&] { return panel.modeLabel.getText() == "LIVE"; }, 10.0));
    EXPECT_EQ (panel.modeLabel.findColour (juce::Label::textColourId), juce::Colour (0xffff2a2a));
    EXPECT_TRUE (panel.descriptionLabel.getText().startsWith ("[LIVE] Live mode is active."));

    // Live again, or Config from Config, asks nothing and changes nothing.
    click (panel.liveButton);
    EXPECT_EQ (alerts.size(), 2);

    click (panel.configButton);
    EXPECT_EQ (alerts.size(), 2) << "leaving Live Mode never asks";
    EXPECT_FALSE (mode.isLive());
    ASSERT_TRUE (runMessagesUntil ([&] { return panel.modeLabel.getText() == "CONFIG"; }, 10.0));

    // A change made elsewhere shows here too.
    mode.setMode (PerformanceMode::Live);
    EXPECT_TRUE (runMessagesUntil ([&] { return panel.liveButton.getToggleState(); }, 10.0));
}

// A dialog opened in Config Mode and answered after Live Mode began: the
// answer changes nothing the lock holds and says why.
TEST_F (SettingsWindowTest, AnswersArrivingInLiveModeChangeNothingTheLockHolds)
{
    FileChoosers::Recorder choosers;
    engine->scanManager.addToBlacklist ("/nowhere/Crashed.vst3");
    auto& window = openSettings();
    auto& plugins = *content (window).pluginManager;

    click (stability().changeFolderButton);
    ASSERT_EQ (choosers.size(), 1);
    click (plugins.clearBlacklistButton);
    ASSERT_EQ (alerts.size(), 1);
    ASSERT_EQ (alerts.last().title, "Clear blacklist");

    click (performancePanel().liveButton);
    ASSERT_EQ (alerts.size(), 2);
    alerts.answerLast (0);
    ASSERT_TRUE (runMessagesUntil ([&] { return ! stability().isEnabled() && plugins.isReadOnly(); }, 10.0));

    const auto expectLocked = [&] (const juce::String& feature, int alertsShown) {
        ASSERT_EQ (alerts.size(), alertsShown);
        EXPECT_EQ (alerts.last().title, "Locked in Live Mode");
        EXPECT_EQ (alerts.last().message, feature + " is locked while Live Mode is active.\n\nClick LIVE in the main "
                                                    "window's toolbar to switch back to Config Mode, where "
                                                    "configuration changes are allowed.");
    };

    choosers.answerLast ({ juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Shows") });
    expectLocked ("Changing the sessions folder", 3);
    EXPECT_EQ (onDisk ("sessionsFolder"), "(absent)");
    EXPECT_EQ (engine->sessionManager.getSessionsFolder(), KnownFolders::desktop().getChildFile ("ZQ Corvane Sessions"));

    alerts.answer (0, 0); // "Clear"
    expectLocked ("Changing the plugin lists", 4);
    EXPECT_EQ (engine->scanManager.getBlacklistedFiles(), juce::StringArray ({ "/nowhere/Crashed.vst3" }));
}

// The locks were once decided only when the window opened: switching modes
// with the window open left it locked or unlocked as it had opened.
TEST_F (SettingsWindowTest, TheLocksFollowTheModeWhileTheWindowIsOpen)
{
    auto& window = openSettings();
    auto& c = content (window);
    EXPECT_TRUE (stability().isEnabled());

    click (performancePanel().liveButton);
    alerts.answerLast (0);
    ASSERT_TRUE (runMessagesUntil ([&] { return ! stability().isEnabled(); }, 10.0));
    EXPECT_TRUE (c.areLiveModeLocksApplied());
    EXPECT_FALSE (stability().nanToggle.isEnabled()) << "no control of the page reacts";
    EXPECT_TRUE (c.pluginManager->isReadOnly());
    EXPECT_FALSE (c.pluginManager->scanNowButton.isEnabled());
    EXPECT_FALSE (c.pluginManager->addButton.isEnabled());

    click (performancePanel().configButton);
    ASSERT_TRUE (runMessagesUntil ([&] { return stability().isEnabled(); }, 10.0));
    EXPECT_FALSE (c.areLiveModeLocksApplied());
    EXPECT_FALSE (c.pluginManager->isReadOnly());
    EXPECT_TRUE (c.pluginManager->scanNowButton.isEnabled());
}

TEST_F (SettingsWindowTest, OpenedInLiveModeTheStabilityPageIsLockedAndShowsThePreference)
{
    settings.user().setValue ("preflightSubprocessEnabled", true);
    settings.user().saveIfNeeded();
    restartEngine();
    engine->performanceMode.setMode (PerformanceMode::Live);
    settleMessages();
    ASSERT_FALSE (engine->scanManager.isPreflightEffective()) << "Live Mode forces pre-flight off";

    auto& window = openSettings();
    EXPECT_FALSE (stability().isEnabled());
    EXPECT_TRUE (stability().preflightToggle.getToggleState()) << "the stored preference";

    // The plug-in manager opens read-only, with no Close button of its own.
    auto& plugins = *content (window).pluginManager;
    EXPECT_TRUE (plugins.isReadOnly());
    for (auto* control : std::initializer_list<juce::Component*> { &plugins.scanNowButton, &plugins.scanOnlyNewButton,
                                                                  &plugins.removeMissingButton, &plugins.addButton,
                                                                  &plugins.latencyProbeToggle })
        EXPECT_FALSE (control->isEnabled());
    EXPECT_FALSE (plugins.closeButton.isVisible());
    EXPECT_TRUE (plugins.secondaryDisplayToggle.isVisible()) << "the settings store is attached";
    EXPECT_TRUE (performancePanel().isEnabled()) << "the Performance page is never locked";
}

//==============================================================================
// Pictures.

// The window as the X server shows it: every text of the page in sight is
// drawn where it stands (the tabs' names among them).
void expectPictureShowsTheTexts (juce::Component& window, const juce::String& name)
{
    const auto file = saveWindowImage (window, name);
    const auto image = juce::ImageFileFormat::loadFrom (file);
    ASSERT_TRUE (image.isValid()) << name;
    ASSERT_EQ (image.getBounds(), window.getLocalBounds()) << name;
    EXPECT_GE (expectTextsDrawn (image, window, window), 8) << name;
}

TEST_F (SettingsWindowTest, ScreenshotOfEachTab)
{
    // Drawn as the program draws it.
    ZQLookAndFeel look;
    juce::LookAndFeel::setDefaultLookAndFeel (&look);
    struct RestoreLook
    {
        ~RestoreLook() { juce::LookAndFeel::setDefaultLookAndFeel (nullptr); }
    } restoreLook;

    auto& window = openSettings();
    ASSERT_TRUE (showAndFocus (window));
    auto& c = content (window);
    for (int i = 0; i < c.tabs.getNumTabs(); ++i)
    {
        c.tabs.setCurrentTabIndex (i);
        settleMessages (100);
        expectPictureShowsTheTexts (window, "settings-" + c.tabs.getTabNames()[i].toLowerCase());
    }

    // Live Mode as the Performance page shows it.
    engine->performanceMode.setMode (PerformanceMode::Live);
    ASSERT_TRUE (runMessagesUntil ([&] { return c.performance->modeLabel.getText() == "LIVE"; }, 10.0));
    c.tabs.setCurrentTabIndex (0);
    settleMessages (100);
    expectPictureShowsTheTexts (window, "settings-performance-live");
    c.tabs.setCurrentTabIndex (c.tabs.getTabNames().indexOf ("Audio"));
    settleMessages (100);
    expectPictureShowsTheTexts (window, "settings-audio-locked");
    c.tabs.setCurrentTabIndex (c.tabs.getTabNames().indexOf ("Stability"));
    settleMessages (100);
    expectPictureShowsTheTexts (window, "settings-stability-locked");
    windows.closeAll(); // before the look goes
}
} // namespace
} // namespace zq::test
