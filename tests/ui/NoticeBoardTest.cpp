// Notices the program puts up by itself, on the real main window under a
// window manager and on a private JACK server: the dropouts notice, raised by
// dropouts the server really reports, and the block-size notice under it
// stand on the main window's notice board, which covers no control: every
// control of the rack, the last column's and the add-channel panel's
// included, stays in view and takes real clicks in Live Mode, the keyboard
// too, until their OKs close them. A notice and the welcome panel each
// answer their own clicks, whichever came first.

#include "UiTestSupport.h"

#include "harness/JackTools.h"
#include "harness/TestDisplay.h"

#include "app/MainWindow.h"
#include "harness/ChildProcess.h"
#include "harness/JackTestClient.h"
#include "harness/WindowManager.h"
#include "services/NoticeBoard.h"
#include "services/NoticeWindow.h"
#include "services/WindowOwnership.h"
#include "ui/rack/ChannelBlockBar.h"
#include "ui/rack/RackChannelComponent.h"
#include "ui/rack/RackColumns.h"
#include "ui/rack/SlotComponent.h"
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

    void openMainWindow() { openFocusedMainWindow (window, settings.store, *engine); }

    MainComponent& main() { return window->getMainComponent(); }
    NoticeBoard& board() { return main().getNoticeBoard(); }

    NoticeBoard::Notice* newestNotice()
    {
        const int count = board().getNumNotices();
        return count == 0 ? nullptr : &board().getNotice (count - 1);
    }

    // A real click in the middle of a component.
    static bool click (juce::Component& component) { return XInput::clickOn (component); }

    // Closes a notice with a real click on its OK, clicked again where it
    // moved to if another notice came meanwhile (the private server may put
    // up a dropouts notice of its own at any time, which moves the rows).
    static bool closeWithItsOk (NoticeBoard::Notice* shown)
    {
        juce::Component::SafePointer<NoticeBoard::Notice> notice (shown);
        for (int attempt = 0; attempt < 3 && notice != nullptr; ++attempt)
            if (click (notice->okButton))
                runMessagesUntil ([&] { return notice == nullptr; }, 5.0);
        return notice == nullptr;
    }

    // Closes, with their OKs, the notices of every cause but one: the
    // private server's dropouts notice among them, which may come at any
    // time and take a row (often, on a slowed build). It returns on a look
    // that found none, with no message run after it, so that what is
    // measured next holds that one cause's rows alone.
    void closeNoticesOtherThan (const juce::String& cause)
    {
        for (int round = 0; round < 10; ++round)
        {
            bool closedAny = false;
            for (int i = board().getNumNotices(); --i >= 0;)
                if (i < board().getNumNotices() && board().getNotice (i).getName() != cause)
                    closedAny = closeWithItsOk (&board().getNotice (i)) || closedAny;
            if (! closedAny)
                return;
            settleMessages();
        }
    }

    // Whether a click at the middle of control reaches it: the window finds
    // it there, inside every parent's visible part (the rack scrolls).
    static bool takesClicksAtItsCentre (juce::Component& control)
    {
        auto& top = *control.getTopLevelComponent();
        auto* found = top.getComponentAt (top.getLocalPoint (&control, control.getLocalBounds().getCentre()));
        return control.isShowing() && found != nullptr && (found == &control || control.isParentOf (found));
    }

    JackServer server;
    EngineSettings settings;
    CapturedLog log;
    std::unique_ptr<WindowManager> manager;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<MainWindow> window;
};

// The notice once stood over the rack's right end, a window of its own: with
// eight channels it hid the last column's name, BYPASS, MUTE, pickers and
// first slots and the add-channel panel, and the block-size notice stacked
// below it over the slots. Before that it was modal: a click on a snapshot,
// Space, the block arrows and Mute All did nothing until OK.
TEST_F (NoticesOnScreenTest, WithTheDropoutsAndBlockSizeNoticesUpEveryRackControlTakesItsClickInLiveMode)
{
    while (engine->rackEngine.channels.size() < 8)
        engine->rackEngine.addChannel (1);
    for (const char* name : { "Verse", "Chorus", "Bridge" })
        engine->snapshotManager.captureSnapshot (name);
    engine->rackEngine.muteEnabled = true;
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
        return newestNotice() != nullptr && newestNotice()->isShowing();
    }, 120.0)) << log.text();

    auto* notice = newestNotice();
    EXPECT_EQ (notice->getName(), "Audio dropouts detected");
    EXPECT_TRUE (notice->message.contains ("while no plugin is loaded")) << notice->message;
    EXPECT_TRUE (NoticeWindow::getOpenNotices().isEmpty()) << "no window of its own";

    // The server comes back with a larger block: its notice comes under the
    // first, both whole in view.
    Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, "Zantoq Engineer Corvane - audio buffer too large",
                        "Your JACK server is reporting a buffer size of 512 samples.");
    ASSERT_EQ (board().getNumNotices(), 2);
    auto* second = newestNotice();
    pumpMessages (100);
    EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr) << "the notices are not modal";
    EXPECT_TRUE (main().hasKeyboardFocus (true)) << "the keys stayed with the rack";
    EXPECT_GE (board().getHeight(), board().neededHeight (board().getWidth())) << "both whole, nothing to scroll";
    for (auto* shown : { notice, second })
        EXPECT_TRUE (takesClicksAtItsCentre (shown->okButton)) << shown->getName();

    // The board lies beside every other part of the window, over none.
    for (auto* part : main().getChildren())
    {
        if (part == &board() || ! part->isVisible())
            continue;
        EXPECT_FALSE (part->getBounds().intersects (board().getBounds()))
                << part->getName() << " " << part->getBounds().toString() << " under the notices at "
                << board().getBounds().toString();
    }
    saveScreenImage ("dropouts-and-block-size-notices-in-live-mode");

    // The last column's controls and the add-channel panel are in view and
    // take their clicks.
    auto& columns = main().getRackColumns();
    auto* last = columns.getColumn (7);
    ASSERT_NE (last, nullptr);
    auto* lastChannel = last->getChannel();
    ASSERT_NE (lastChannel, nullptr);
    const std::pair<juce::Component*, const char*> controls[] = {
        { &last->nameLabel, "name" },         { &last->bypassButton, "BYPASS" },
        { &last->muteButton, "MUTE" },        { &last->inputPicker, "input picker" },
        { &last->outputPicker, "output picker" }, { &columns.addMonoButton, "+ Mono" },
        { &columns.addStereoButton, "+ Stereo" }, { &main().muteAllButton, "Mute All" },
    };
    for (const auto& [control, name] : controls)
        EXPECT_TRUE (takesClicksAtItsCentre (*control)) << name << " is covered";

    ASSERT_TRUE (click (last->muteButton));
    EXPECT_TRUE (runMessagesUntil ([&] { return lastChannel->muted; }, 10.0)) << "the last MUTE took the click";
    // BYPASS asks for a second tap.
    ASSERT_TRUE (XInput::moveTo (screenCentre (last->bypassButton)));
    ASSERT_TRUE (XInput::run ({ "click", "--repeat", "2", "--delay", "200", "1" }));
    EXPECT_TRUE (runMessagesUntil ([&] { return lastChannel->channelBypassed.load(); }, 10.0))
        << "the last BYPASS took the clicks";

    // A snapshot by a click, the next one by Space.
    auto& snapshots = dynamic_cast<SnapshotBar&> (*main().getSnapshotBar());
    ASSERT_EQ (engine->snapshotManager.getCurrentIndex(), 2) << "the newest capture";
    ASSERT_TRUE (click (*snapshots.getSnapshotButton (0)));
    EXPECT_TRUE (runMessagesUntil ([&] { return engine->snapshotManager.getCurrentIndex() == 0; }, 10.0));
    ASSERT_TRUE (XInput::key ("space"));
    EXPECT_TRUE (runMessagesUntil ([&] { return engine->snapshotManager.getCurrentIndex() == 1; }, 10.0));

    // Mute All.
    ASSERT_TRUE (click (main().muteAllButton));
    EXPECT_TRUE (runMessagesUntil ([&] { return main().isMuteAllActive(); }, 10.0));
    for (auto& channel : engine->rackEngine.channels)
        EXPECT_TRUE (channel->muted);

    // A channel added by "+ Mono", and the block arrows (the new channel
    // opened the second block). Added in Live Mode, it says what a recall
    // does with it, in a notice of its own.
    ASSERT_TRUE (click (columns.addMonoButton));
    EXPECT_TRUE (runMessagesUntil ([&] { return engine->rackEngine.channels.size() == 9; }, 10.0))
        << "\"+ Mono\" took the click";
    ASSERT_TRUE (runMessagesUntil ([&] { return board().getNumNotices() == 3; }, 10.0));
    auto* added = newestNotice();
    EXPECT_EQ (added->getName(), "Channel added in Live Mode");
    pumpMessages (300);
    saveScreenImage ("a-channel-added-with-the-notices-up");

    ASSERT_TRUE (runMessagesUntil ([&] { return columns.getBlockBar().isShowing(); }, 10.0));
    ASSERT_EQ (columns.getCurrentBlock(), 1);
    ASSERT_TRUE (click (columns.getBlockBar().prevButton));
    EXPECT_TRUE (runMessagesUntil ([&] { return columns.getCurrentBlock() == 0; }, 10.0));

    EXPECT_EQ (board().getNumNotices(), 3) << "the notices stay until OK";
    EXPECT_TRUE (main().hasKeyboardFocus (true));
    saveScreenImage ("rack-worked-with-the-notices-up");

    // Each OK closes its own notice; the keys are still the rack's, and the
    // rack has its height back.
    ASSERT_TRUE (click (added->okButton));
    EXPECT_TRUE (runMessagesUntil ([&] { return board().getNumNotices() == 2 && newestNotice() == second; }, 10.0));
    ASSERT_TRUE (click (second->okButton));
    EXPECT_TRUE (runMessagesUntil ([&] { return board().getNumNotices() == 1 && newestNotice() == notice; }, 10.0));
    ASSERT_TRUE (click (notice->okButton));
    EXPECT_TRUE (runMessagesUntil ([&] { return board().getNumNotices() == 0; }, 10.0));
    EXPECT_EQ (board().getHeight(), 0);
    EXPECT_TRUE (main().hasKeyboardFocus (true)) << "the keys are still the rack's";
}

// More notices than the room below the rack holds: the rack keeps a column's
// controls and two slots, and the board scrolls, the newest in view.
TEST_F (NoticesOnScreenTest, ManyNoticesLeaveTheRackItsControlsAndScroll)
{
    engine->rackEngine.addChannel (1);
    openMainWindow();
    auto* column = main().getRackColumns().getColumn (0);
    ASSERT_NE (column, nullptr);
    for (int i = 0; i < 12; ++i)
        Alerts::showNotice (juce::MessageBoxIconType::InfoIcon, "Locked in Live Mode " + juce::String (i),
                            "Switch to Config Mode to change this.");
    ASSERT_EQ (board().getNumNotices(), 12);
    EXPECT_LT (board().getHeight(), board().neededHeight (board().getWidth())) << "the board scrolls";
    EXPECT_GE (board().getHeight(), NoticeBoard::leastHeight);
    const std::pair<juce::Component*, const char*> controls[] = {
        { &column->nameLabel, "name" }, { &column->muteButton, "MUTE" }, { &column->outputPicker, "output picker" },
        { &column->getSlot (0), "first slot" }, { &column->getSlot (1), "second slot" },
    };
    for (const auto& [control, name] : controls)
        EXPECT_TRUE (takesClicksAtItsCentre (*control)) << name << " is covered";
    EXPECT_TRUE (takesClicksAtItsCentre (newestNotice()->okButton)) << "the newest in view";
    saveScreenImage ("many-notices-scroll");

    EXPECT_TRUE (closeWithItsOk (newestNotice()));
}

// Every Space that passed over a snapshot in Live Mode put up another
// identical notice: six presses took 180 px from the rack. One notice per
// cause, counted in its row: the rack keeps its room however often the key
// comes.
TEST_F (NoticesOnScreenTest, TheSameCauseAgainIsCountedInItsNoticeAndTheRackKeepsItsRoom)
{
    // A stereo channel in the snapshot where the rack now has a mono one: in
    // Live Mode the recall would rebuild the rack, so it is passed over.
    engine->rackEngine.addChannel (2);
    engine->snapshotManager.captureSnapshot ("Stereo");
    engine->rackEngine.removeChannel (0);
    engine->rackEngine.addChannel (1);
    engine->performanceMode.setMode (PerformanceMode::Live);
    openMainWindow();
    const juce::String cause = "Snapshot needs Config Mode";
    const auto passedOver = [&] {
        for (int i = 0; i < board().getNumNotices(); ++i)
            if (board().getNotice (i).getName() == cause)
                return &board().getNotice (i);
        return static_cast<NoticeBoard::Notice*> (nullptr);
    };

    ASSERT_TRUE (XInput::key ("space"));
    ASSERT_TRUE (runMessagesUntil ([&] { return passedOver() != nullptr; }, 10.0)) << log.text();
    settleMessages();
    closeNoticesOtherThan (cause);
    const int rackHeight = main().getRackArea().getHeight();
    const int noticesUp = board().getNumNotices();
    for (int press = 2; press <= 6; ++press)
    {
        ASSERT_TRUE (XInput::key ("space"));
        ASSERT_TRUE (runMessagesUntil ([&] { return passedOver() != nullptr && passedOver()->getTimes() == press; }, 10.0))
            << "press " << press;
    }
    settleMessages();
    closeNoticesOtherThan (cause);
    EXPECT_EQ (board().getNumNotices(), noticesUp) << "one notice for the cause";
    EXPECT_EQ (main().getRackArea().getHeight(), rackHeight) << "the rack gave up room to repeats";
    EXPECT_EQ (passedOver()->shownTitle(), juce::String (juce::CharPointer_UTF8 ("Snapshot needs Config Mode  \xc3\x97" "6")));
    saveScreenImage ("same-notice-six-times");

    // Another cause gets a row of its own.
    closeNoticesOtherThan (cause);
    Alerts::showNotice (juce::MessageBoxIconType::InfoIcon, "Locked in Live Mode", "Switch to Config Mode to change this.");
    EXPECT_EQ (board().getNumNotices(), noticesUp + 1);
    EXPECT_EQ (passedOver()->getTimes(), 6);
    EXPECT_TRUE (closeWithItsOk (newestNotice()));
    EXPECT_TRUE (closeWithItsOk (passedOver()));
}

// The block size notice once stood until its OK, also after the server ran
// a size within the limits again: it goes from the board by itself then, and
// the rack has its room back.
TEST_F (NoticesOnScreenTest, TheBlockSizeNoticeGoesOnceTheServerIsBackWithinTheLimits)
{
    const juce::String cause = "Zantoq Engineer Corvane - audio buffer too large";
    engine->performanceMode.setMode (PerformanceMode::Live);
    openMainWindow();
    const auto shown = [&] {
        for (int i = 0; i < board().getNumNotices(); ++i)
            if (board().getNotice (i).getName() == cause)
                return true;
        return false;
    };

    ASSERT_TRUE (runJackTool ({ "jack_bufsize", "512" }));
    ASSERT_TRUE (runMessagesUntil (shown, 30.0)) << log.text();
    ASSERT_TRUE (runJackTool ({ "jack_bufsize", "128" }));
    EXPECT_TRUE (runMessagesUntil ([&] { return ! shown(); }, 30.0)) << log.text();
    EXPECT_EQ (jackBufsize(), 128);
}

// A notice put up before the main window existed (at start) comes onto its
// board rather than stay a window of its own over the rack.
TEST_F (NoticesOnScreenTest, ANoticeFromBeforeTheMainWindowComesOntoItsBoard)
{
    Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, "Settings file set aside", "Kept as /tmp/x.refused1");
    ASSERT_EQ (NoticeWindow::getOpenNotices().size(), 1);
    openMainWindow();
    EXPECT_TRUE (NoticeWindow::getOpenNotices().isEmpty());
    ASSERT_EQ (board().getNumNotices(), 1);
    EXPECT_EQ (board().getNotice (0).getName(), "Settings file set aside");
    EXPECT_EQ (board().getNotice (0).message, "Kept as /tmp/x.refused1");
    EXPECT_EQ (board().getNotice (0).icon, juce::MessageBoxIconType::WarningIcon);
}

// A click on the main window at start once stacked main < notice < welcome
// panel: the notice's OK was hidden and the welcome buttons did nothing.
// On the board the notice is part of the main window: the panel, a question,
// stays above it, and each answers its own clicks.
TEST_F (NoticesOnScreenTest, ANoticeAndTheWelcomePanelEachAnswerTheirOwnClicks)
{
    openMainWindow();
    const auto showNotice = [&] {
        Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, "Audio dropouts detected",
                            "Zantoq Engineer Corvane detected several audio dropouts in a short window.");
        return runMessagesUntil ([&] { return newestNotice() != nullptr && newestNotice()->isShowing(); }, 10.0);
    };
    int welcomeResult = -1;
    const auto showWelcome = [&] {
        juce::Component::SafePointer<WelcomeSessionPanel> panel (WelcomeSessionPanel::show (
            {}, [&] (int result, juce::String) { welcomeResult = result; }, engine->deviceManager));
        runMessagesUntil ([&] { return panel != nullptr && panel->isShowing(); }, 10.0);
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
        ASSERT_TRUE (panel != nullptr && panel->isShowing());
        EXPECT_TRUE (runMessagesUntil ([&] { return stackedAbove (*panel, *window); }, 10.0)) << "the question on top";
        // The panel, framed, leaves the notice's OK in view. (A dropouts
        // notice of the private server's own, longer than the test's, may
        // stand in the strip by now and reach up under the panel's edge.)
        const auto framedPanel = WindowOwnership::frameOf (*panel).addedTo (panel->getScreenBounds());
        EXPECT_FALSE (framedPanel.intersects (newestNotice()->okButton.getScreenBounds()))
            << framedPanel.toString() << " and " << newestNotice()->okButton.getScreenBounds().toString();
        saveScreenImage (noticeFirst ? "notice-then-welcome" : "welcome-then-notice");

        // The notice's OK closes the notice and nothing else. (The private
        // server may put up a dropouts notice of its own meanwhile.)
        juce::Component::SafePointer<NoticeBoard::Notice> notice (newestNotice());
        EXPECT_TRUE (closeWithItsOk (notice));
        pumpMessages (200);
        EXPECT_TRUE (panel != nullptr && panel->isShowing()) << "the panel stays";
        EXPECT_EQ (welcomeResult, -1);

        // With a notice up again, the panel's own button answers. A notice
        // that grows the board up into the panel moves it (the private
        // server's own may come at any moment): the click is aimed from the
        // panel's window as it stands when the click goes.
        ASSERT_TRUE (showNotice());
        notice = newestNotice();
        ASSERT_TRUE (click (panel->continueButton));
        EXPECT_TRUE (runMessagesUntil ([&] { return panel == nullptr; }, 10.0)) << "Continue did not close the panel";
        EXPECT_EQ (welcomeResult, (int) WelcomeSessionPanel::continueWithout);
        ASSERT_TRUE (notice != nullptr) << "the notice stays";
        EXPECT_TRUE (closeWithItsOk (notice));
    }
}

// The board, short on a laptop's screen, showed a long notice's last lines
// and its OK and scrolled its title out of sight ("Unsaved changes were
// lost" at the next start, the memory notice at start-up); and the welcome
// panel, centred over the main window, stood over the board. Each notice's
// title is in view when it comes, and the panel, with its recent sessions,
// is placed anew clear of the notices as they come. Pushed up by tall
// notices, the panel then rose over the toolbar, hiding Bypass All and Mute
// All, and squeezed its third recent session into a sliver: it stays below
// the toolbar, no shorter than its three choices and the newest recent
// session, while the board gives way; it shows only the recent sessions that
// fit whole, the lowest of them takes a real click, and the board gets its
// room back once the panel has gone.
TEST_F (NoticesOnScreenTest, EachNoticesTitleIsInViewWhenItComesAndTheWelcomePanelLeavesItUncovered)
{
    openMainWindow();
    juce::StringArray recent;
    for (int i = 0; i < 8; ++i)
        recent.add ("/tmp/zq-no-such-session-" + juce::String (i) + "/session.zqsn");
    int welcomeResult = -1;
    juce::String chosenPath;
    juce::Component::SafePointer<WelcomeSessionPanel> panel (WelcomeSessionPanel::show (
        recent, [&] (int result, juce::String path) { welcomeResult = result; chosenPath = path; }, engine->deviceManager));
    ASSERT_TRUE (runMessagesUntil ([&] { return panel != nullptr && panel->isShowing(); }, 10.0));

    juce::StringArray lines;
    for (int i = 1; i <= 20; ++i)
        lines.add ("Line " + juce::String (i) + " of what the program has to say about it.");
    const char* titles[] = { "Memory could not be locked", "Unsaved changes were lost", "Session file set aside" };
    const auto noticeTitled = [&] (const juce::String& title) -> NoticeBoard::Notice* {
        for (int i = 0; i < board().getNumNotices(); ++i)
            if (board().getNotice (i).getName() == title)
                return &board().getNotice (i);
        return nullptr;
    };
    const auto framedPanel = [&] { return WindowOwnership::frameOf (*panel).addedTo (panel->getScreenBounds()); };
    for (const juce::String title : titles)
    {
        SCOPED_TRACE (title);
        Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, title, lines.joinIntoString ("\n"));
        ASSERT_TRUE (runMessagesUntil ([&] { return noticeTitled (title) != nullptr && noticeTitled (title)->isShowing(); }, 10.0));
        auto& notice = *noticeTitled (title);
        ASSERT_GT (notice.getHeight(), board().getHeight()) << "a notice taller than the board has room for";

        // Where its title is written: right of the icon, at the row's top.
        const juce::Rectangle<int> titleArea (notice.getScreenX() + 8 + 24 + 8, notice.getScreenY() + 8, 160, 14);
        EXPECT_TRUE (board().getScreenBounds().contains (titleArea))
            << "the title at " << titleArea.toString() << ", the board shows " << board().getScreenBounds().toString();

        ASSERT_TRUE (panel != nullptr);
        EXPECT_TRUE (runMessagesUntil ([&] { return ! framedPanel().intersects (board().getScreenBounds()); }, 10.0))
            << "the panel " << framedPanel().toString() << " over the notices " << board().getScreenBounds().toString();
        EXPECT_GE (panel->getHeight(), WelcomeSessionPanel::heightWithoutRecent) << "its three choices whole";
        EXPECT_TRUE (panel->isShowing());

        // Below the toolbar, its switches in view.
        EXPECT_GE (framedPanel().getY(), main().getRackArea().getScreenY()) << framedPanel().toString();
        for (auto* toolbarSwitch : { &main().bypassAllButton, &main().muteAllButton })
            EXPECT_FALSE (framedPanel().intersects (toolbarSwitch->getScreenBounds()))
                << toolbarSwitch->getButtonText() << " at " << toolbarSwitch->getScreenBounds().toString() << " under the panel "
                << framedPanel().toString();

        // Every recent session shown is whole, inside the panel's margins.
        for (auto& button : panel->recentButtons)
            if (button->isVisible())
            {
                EXPECT_EQ (button->getHeight(), 38) << button->getButtonText();
                EXPECT_LE (button->getBottom(), panel->getHeight() - WelcomeSessionPanel::topMargin) << button->getButtonText();
            }
    }
    settleMessages();
    saveScreenImage ("titles-in-view-and-the-welcome-panel-above-them");

    // The lowest recent session shown answers a real click with its path.
    const auto lowestShown = std::find_if (panel->recentButtons.rbegin(), panel->recentButtons.rend(),
                                           [] (const auto& button) { return button->isVisible(); });
    ASSERT_NE (lowestShown, panel->recentButtons.rend()) << "no recent session shown at the panel's least height";
    const auto shownIndex = (int) std::distance (panel->recentButtons.begin(), lowestShown.base()) - 1;
    const int boardHeightUnderThePanel = board().getHeight();
    ASSERT_TRUE (click (**lowestShown));
    ASSERT_TRUE (runMessagesUntil ([&] { return panel == nullptr; }, 10.0)) << "the click did not reach the button";
    EXPECT_EQ (welcomeResult, (int) WelcomeSessionPanel::openRecentSession);
    EXPECT_EQ (chosenPath, recent[shownIndex]);

    // The board gave way to the panel and takes its room back.
    EXPECT_EQ (board().getRoomLeftAbove(), 0);
    const int boardHeight = board().getHeight();
    EXPECT_GT (boardHeight, boardHeightUnderThePanel);

    // Where the window leaves less room still, the board gives way down to
    // one row, its newest notice shown from its title down.
    board().leaveRoomAbove (main().getRackArea().getHeight() + board().getHeight());
    EXPECT_EQ (board().getHeight(), NoticeBoard::leastHeight);
    auto& newest = *newestNotice();
    EXPECT_TRUE (board().getScreenBounds().contains (newest.getScreenBounds().withHeight (8 + 14)))
        << "the newest title at " << newest.getScreenBounds().toString() << ", the board shows "
        << board().getScreenBounds().toString();
    board().leaveRoomAbove (0);
    EXPECT_EQ (board().getHeight(), boardHeight);
}

// On a laptop's screen the main window is shorter (here as on a 1280 x 720
// one): the board, down to one row, cannot leave the welcome panel room for
// its newest recent session too. The panel keeps its three choices whole
// below the toolbar and leaves the recent sessions out, rather than cover
// the title of the newest notice; its choices take real clicks.
TEST_F (NoticesOnScreenTest, OnALaptopsShortWindowTheWelcomePanelKeepsItsChoicesAndTheNewestTitleInView)
{
    openMainWindow();
    // What a 720 px high screen leaves inside the window manager's frame.
    window->setSize (window->getWidth(), 720 - WindowOwnership::frameOf (*window).getTopAndBottom());
    settleMessages (300);
    juce::StringArray lines;
    for (int i = 1; i <= 20; ++i)
        lines.add ("Line " + juce::String (i) + " of what the program has to say about it.");
    Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, "Unsaved changes were lost", lines.joinIntoString ("\n"));
    ASSERT_TRUE (runMessagesUntil ([&] { return newestNotice() != nullptr && newestNotice()->isShowing(); }, 10.0));

    int welcomeResult = -1;
    juce::Component::SafePointer<WelcomeSessionPanel> panel (WelcomeSessionPanel::show (
        { "/tmp/zq-no-such-session/session.zqsn" }, [&] (int result, juce::String) { welcomeResult = result; },
        engine->deviceManager));
    ASSERT_TRUE (runMessagesUntil ([&] { return panel != nullptr && panel->isShowing(); }, 10.0));
    const auto framedPanel = [&] { return WindowOwnership::frameOf (*panel).addedTo (panel->getScreenBounds()); };
    ASSERT_TRUE (runMessagesUntil ([&] { return ! WindowOwnership::frameOf (*panel).isEmpty(); }, 10.0));
    settleMessages (300);

    EXPECT_EQ (board().getHeight(), NoticeBoard::leastHeight) << "the board gives way down to one row";
    auto& newest = *newestNotice();
    EXPECT_TRUE (board().getScreenBounds().contains (newest.getScreenBounds().withHeight (8 + 14)))
        << "the newest title at " << newest.getScreenBounds().toString() << ", the board shows "
        << board().getScreenBounds().toString();
    EXPECT_FALSE (framedPanel().intersects (board().getScreenBounds()))
        << "the panel " << framedPanel().toString() << " over the notices " << board().getScreenBounds().toString();
    EXPECT_GE (framedPanel().getY(), main().getRackArea().getScreenY()) << framedPanel().toString();
    EXPECT_GE (panel->getHeight(), WelcomeSessionPanel::heightWithoutRecent) << "its three choices whole";
    EXPECT_EQ (panel->continueButton.getHeight(), 56);
    for (auto& button : panel->recentButtons)
        EXPECT_TRUE (! button->isVisible() || button->getHeight() == 38) << "a recent session squeezed";
    saveScreenImage ("laptop-window-welcome-panel-and-notice");

    ASSERT_TRUE (click (panel->continueButton));
    EXPECT_TRUE (runMessagesUntil ([&] { return panel == nullptr; }, 10.0));
    EXPECT_EQ (welcomeResult, (int) WelcomeSessionPanel::continueWithout);
    EXPECT_GT (board().getHeight(), NoticeBoard::leastHeight) << "the board takes its room back";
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
