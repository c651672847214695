// Notices the program puts up by itself, on the real main window under a
// window manager and on a private JACK server: the dropouts notice, raised by
// dropouts the server really reports, and the block-size notice under it
// leave every control of the rack working in Live Mode, the keyboard
// included, until their OKs close them; a notice and the welcome panel each
// answer their own clicks, whichever came first, side by side, and the
// notice stays above the program's other windows.

#include "UiTestSupport.h"

#include "harness/TestDisplay.h"

#include "app/MainWindow.h"
#include "harness/ChildProcess.h"
#include "harness/JackTestClient.h"
#include "harness/WindowManager.h"
#include "services/NoticeWindow.h"
#include "services/WindowOwnership.h"
#include "ui/rack/ChannelBlockBar.h"
#include "ui/rack/RackColumns.h"
#include "ui/rack/SnapshotBar.h"
#include "ui/session/WelcomeSessionPanel.h"
#include "uiharness/Screenshots.h"
#include "uiharness/XInput.h"

#include <algorithm>
#include <cstdlib>

namespace zq::test
{
namespace
{
// The windows as the window manager stacks them, bottom first.
std::vector<unsigned long> stackingOrder()
{
    const auto listed = runTool ({ "xprop", "-root", "_NET_CLIENT_LIST_STACKING" }, {}, 30, [] { pumpMessages (5); });
    std::vector<unsigned long> order;
    for (const auto& id : juce::StringArray::fromTokens (juce::String (listed.output).fromFirstOccurrenceOf ("#", false, false), ",", ""))
        order.push_back ((unsigned long) id.trim().substring (2).getHexValue64());
    return order;
}

// Whether the window manager keeps upper above lower (both must be among its
// windows).
bool stackedAbove (const juce::Component& upper, const juce::Component& lower)
{
    const auto order = stackingOrder();
    const auto u = std::find (order.begin(), order.end(), xWindowId (upper));
    const auto l = std::find (order.begin(), order.end(), xWindowId (lower));
    return u != order.end() && l != order.end() && u > l;
}

// Whether the window manager keeps window in its layer above the ordinary
// windows: it writes the states it keeps back onto the window.
bool keptAboveByManager (const juce::Component& window)
{
    const auto states = runTool ({ "xprop", "-id", std::to_string (xWindowId (window)), "_NET_WM_STATE" }, {}, 30,
                                 [] { pumpMessages (5); });
    return juce::String (states.output).contains ("_NET_WM_STATE_ABOVE");
}

NoticeWindow* newestNotice()
{
    const auto notices = NoticeWindow::getOpenNotices();
    return notices.isEmpty() ? nullptr : notices.getLast();
}

class NoticesOnScreenTest : public UiTest
{
protected:
    void SetUp() override
    {
        juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypefaceName ("Liberation Sans");
        lastWindowActivityMs = 0;
        manager = std::make_unique<WindowManager> (TestDisplay::name());
        engine = std::make_unique<AudioEngine> (&settings.store);
        settleMessages();
    }

    void TearDown() override
    {
        NoticeWindow::closeAll();
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        pumpMessages (50);
        window.reset();
        engine.reset();
        settleMessages (20);
        manager.reset();
    }

    // The main window, framed by the manager and given the focus as a
    // user's click gives it.
    void openMainWindow()
    {
        window = std::make_unique<MainWindow> ("Zantoq Engineer Corvane", &settings.store, *engine);
        // Placed for good before any click aims at it.
        ASSERT_TRUE (runMessagesUntil ([&] {
            return window->isShowing() && ! WindowOwnership::frameOf (*window).isEmpty() && ! window->isBeingPlaced();
        }, 30.0));
        ASSERT_TRUE (XInput::run ({ "windowactivate", "--sync", juce::String (xWindowId (*window)) }));
        ASSERT_TRUE (runMessagesUntil ([&] { return main().hasKeyboardFocus (true); }, 10.0));
    }

    MainComponent& main() { return window->getMainComponent(); }

    // A real click in the middle of a component.
    static bool click (juce::Component& component) { return XInput::click (screenCentre (component)); }

    // On screen where it stays: a click may aim at it.
    static bool isUp (const juce::Component* window)
    {
        if (window == nullptr || ! window->isShowing() || WindowOwnership::nativeWindowOf (*window) == 0)
            return false;
        if (auto* notice = dynamic_cast<const NoticeWindow*> (window))
            return ! notice->isBeingPlaced();
        return true;
    }

    JackServer server;
    EngineSettings settings;
    CapturedLog log;
    std::unique_ptr<WindowManager> manager;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<MainWindow> window;
};

// The notice once entered a modal state: while it was up a click on a
// snapshot, Space, the block arrows and Mute All did nothing until OK, in
// Live Mode too.
TEST_F (NoticesOnScreenTest, TheDropoutsNoticeLeavesEveryRackControlWorkingInLiveMode)
{
    for (int i = 0; i < 9; ++i) // more than a block: the block bar shows
        engine->rackEngine.addChannel (1);
    for (const char* name : { "Verse", "Chorus", "Bridge" })
        engine->snapshotManager.captureSnapshot (name);
    engine->performanceMode.setMode (PerformanceMode::Live);
    openMainWindow();
    ASSERT_EQ (main().modeButton.getButtonText(), " LIVE ");

    // A client far too slow for the period makes the server drop blocks,
    // and the rack counts them, until it says so.
    JackTestClient slowClient (server.name(), 1, 1);
    ASSERT_TRUE (runMessagesUntil ([&] {
        if (newestNotice() == nullptr)
        {
            slowClient.stallNextBlocks (3, 15);
            pumpMessages (250);
        }
        return isUp (newestNotice());
    }, 120.0)) << log.text();

    auto* notice = newestNotice();
    EXPECT_EQ (notice->getName(), "Audio dropouts detected");
    EXPECT_TRUE (notice->message.contains ("while no plugin is loaded")) << notice->message;
    EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr) << "the notice is not modal";
    EXPECT_TRUE (main().hasKeyboardFocus (true)) << "the keys stayed with the rack";
    EXPECT_TRUE (runMessagesUntil ([&] { return stackedAbove (*notice, *window); }, 10.0));

    // The server comes back with a larger block: its notice opens under the
    // first, both in view.
    Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, "Zantoq Engineer Corvane - audio buffer too large",
                        "Your JACK server is reporting a buffer size of 512 samples.");
    ASSERT_TRUE (runMessagesUntil ([&] { return newestNotice() != notice && isUp (newestNotice()); }, 10.0));
    auto* second = newestNotice();
    EXPECT_FALSE (second->getScreenBounds().intersects (notice->getScreenBounds()))
        << second->getScreenBounds().toString() << " over " << notice->getScreenBounds().toString();
    EXPECT_TRUE (runMessagesUntil ([&] { return stackedAbove (*second, *window); }, 10.0));
    EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr);
    saveScreenImage ("dropouts-and-block-size-notices-in-live-mode");

    // A snapshot by a click, the next one by Space.
    auto& snapshots = dynamic_cast<SnapshotBar&> (*main().getSnapshotBar());
    ASSERT_EQ (engine->snapshotManager.getCurrentIndex(), 2) << "the newest capture";
    ASSERT_TRUE (click (*snapshots.getSnapshotButton (0)));
    EXPECT_TRUE (runMessagesUntil ([&] { return engine->snapshotManager.getCurrentIndex() == 0; }, 10.0));
    ASSERT_TRUE (XInput::key ("space"));
    EXPECT_TRUE (runMessagesUntil ([&] { return engine->snapshotManager.getCurrentIndex() == 1; }, 10.0));

    // Mute All, and the block arrows.
    ASSERT_TRUE (click (main().muteAllButton));
    EXPECT_TRUE (runMessagesUntil ([&] { return main().isMuteAllActive(); }, 10.0));
    for (auto& channel : engine->rackEngine.channels)
        EXPECT_TRUE (channel->muted);
    auto& blocks = main().getRackColumns();
    ASSERT_TRUE (click (blocks.getBlockBar().nextButton));
    EXPECT_TRUE (runMessagesUntil ([&] { return blocks.getCurrentBlock() == 1; }, 10.0));

    EXPECT_TRUE (isUp (notice) && isUp (second)) << "the notices stay until OK";
    EXPECT_TRUE (main().hasKeyboardFocus (true));
    saveScreenImage ("rack-worked-with-the-notices-up");

    // Each OK closes its own notice; the keys are still the rack's.
    ASSERT_TRUE (click (second->okButton));
    EXPECT_TRUE (runMessagesUntil ([] { return NoticeWindow::getOpenNotices().size() == 1; }, 10.0));
    ASSERT_TRUE (click (notice->okButton));
    EXPECT_TRUE (runMessagesUntil ([] { return NoticeWindow::getOpenNotices().isEmpty(); }, 10.0));
    ASSERT_TRUE (XInput::key ("space"));
    EXPECT_TRUE (runMessagesUntil ([&] { return engine->snapshotManager.getCurrentIndex() == 2; }, 10.0));
}

// A click on the main window at start once stacked main < notice < welcome
// panel: the notice's OK was hidden and the welcome buttons did nothing.
TEST_F (NoticesOnScreenTest, ANoticeAndTheWelcomePanelEachAnswerTheirOwnClicksAndTheNoticeStaysOnTop)
{
    openMainWindow();
    const auto showNotice = [] {
        Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, "Audio dropouts detected",
                            "Zantoq Engineer Corvane detected several audio dropouts in a short window.");
        return runMessagesUntil ([] { return isUp (newestNotice()); }, 10.0);
    };
    int welcomeResult = -1;
    const auto showWelcome = [&] {
        juce::Component::SafePointer<WelcomeSessionPanel> panel (WelcomeSessionPanel::show (
            {}, [&] (int result, juce::String) { welcomeResult = result; }, engine->deviceManager));
        runMessagesUntil ([&] { return isUp (panel); }, 10.0);
        return panel;
    };

    for (const bool noticeFirst : { true, false })
    {
        SCOPED_TRACE (noticeFirst ? "the notice came first" : "the welcome panel came first");
        welcomeResult = -1;
        juce::Component::SafePointer<WelcomeSessionPanel> panel;
        if (noticeFirst)
        {
            ASSERT_TRUE (showNotice());
            panel = showWelcome();
        }
        else
        {
            panel = showWelcome();
            ASSERT_TRUE (showNotice());
        }
        ASSERT_TRUE (isUp (panel));
        juce::Component::SafePointer<NoticeWindow> notice (newestNotice());
        // Above by the manager's own layers, however the program came to be
        // started before or after it: a panel raised later cannot cover it.
        EXPECT_TRUE (runMessagesUntil ([&] { return keptAboveByManager (*notice); }, 10.0));
        EXPECT_TRUE (runMessagesUntil ([&] { return stackedAbove (*notice, *panel) && stackedAbove (*panel, *window); }, 10.0))
            << "main < welcome panel < notice";
        // Side by side, the panel framed: neither hides any of the other.
        const auto framedPanel = WindowOwnership::frameOf (*panel).addedTo (panel->getScreenBounds());
        EXPECT_FALSE (framedPanel.intersects (notice->getScreenBounds()))
            << framedPanel.toString() << " and " << notice->getScreenBounds().toString();
        saveScreenImage (noticeFirst ? "notice-then-welcome" : "welcome-then-notice");

        // The notice's OK closes the notice and nothing else.
        ASSERT_TRUE (click (notice->okButton));
        EXPECT_TRUE (runMessagesUntil ([&] { return notice == nullptr; }, 10.0));
        pumpMessages (200);
        EXPECT_TRUE (isUp (panel)) << "the panel stays";
        EXPECT_EQ (welcomeResult, -1);

        // With a notice up again, the panel's own button answers.
        ASSERT_TRUE (showNotice());
        notice = newestNotice();
        ASSERT_TRUE (click (panel->continueButton));
        EXPECT_TRUE (runMessagesUntil ([&] { return panel == nullptr; }, 10.0));
        EXPECT_EQ (welcomeResult, (int) WelcomeSessionPanel::continueWithout);
        EXPECT_TRUE (isUp (notice));

        // A click on the main window raises it; the notice rises above it again.
        ASSERT_TRUE (click (main().titleLabel));
        EXPECT_TRUE (runMessagesUntil ([&] { return stackedAbove (*notice, *window); }, 10.0));
        NoticeWindow::closeAll();
    }
}
// A settings file's path is one long word: it once ran past the notice's
// right edge, cut off where the user must read it.
TEST_F (UiTest, ANoticeBreaksAPathTooWideForItsLines)
{
    const juce::String path = "/home/engineer-on-tour/.config/Zantoq/ZQCorvane/ZQCorvane.settings";
    auto* notice = NoticeWindow::open (juce::MessageBoxIconType::WarningIcon, "Settings file not read",
                                       "Could not be read:\n\n" + path + "\n\nIt is left as it is.");
    const float textWidth = 200.0f;
    const auto layout = notice->layoutMessage (textWidth);
    for (int i = 0; i < layout.getNumLines(); ++i)
        EXPECT_LE (layout.getLine (i).getLineBoundsX().getEnd(), textWidth) << "line " << i << " runs past the notice's edge";
    NoticeWindow::closeAll();
}
} // namespace
} // namespace zq::test
