// The welcome panel on the engine with a made-up driver: its size and
// buttons for short and long recent lists, what each way of leaving it
// does, that it (and the session device picker) stays up while the main
// window moves, and that it can be dragged and resized by hand.

#include "UiTestSupport.h"

#include "services/FileChoosers.h"
#include "app/MainWindow.h"
#include "ui/session/WelcomeSessionPanel.h"
#include "engine/SessionManager.h"
#include "harness/FakeAudioDevice.h"
#include "harness/TestHome.h"
#include "uiharness/Screenshots.h"
#include "uiharness/XInput.h"

namespace zq::test
{
namespace
{
// Polls until the modal component is a WelcomeSessionPanel that is showing. The result of
// waitUntil is ignored: the caller gets whatever the last poll found, which is null when no panel
// became modal, so every caller checks it before use.
WelcomeSessionPanel* waitForPanel()
{
    WelcomeSessionPanel* found = nullptr;
    waitUntil ([&] {
        found = dynamic_cast<WelcomeSessionPanel*> (juce::Component::getCurrentlyModalComponent());
        return found != nullptr && found->isShowing();
    });
    return found;
}

// True once no WelcomeSessionPanel is the modal component; another modal component, such as the
// new-session name dialog or an alert, still counts as the panel being gone.
bool panelIsGone()
{
    return waitUntil ([] {
        return dynamic_cast<WelcomeSessionPanel*> (juce::Component::getCurrentlyModalComponent()) == nullptr;
    });
}

// The engine is built in start() rather than in SetUp, so a test with a table of cases can rebuild
// everything for each row and call TearDown by hand between rows.
class WelcomePanelTest : public UiTest
{
protected:
    // The engine on the made-up driver with an empty recent list; tests with
    // a table of cases start afresh for each row.
    void start()
    {
        juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypefaceName ("Liberation Sans");
        lastWindowActivityMs = 0;
        // Clears the stored recent list, so that after addRecentSessions the list holds exactly
        // the row's count of sessions.
        settings.user().removeValue (SessionManager::recentSessionsKey);
        alerts.clear();
        // The scoped replacement ends when start returns, so the fake device types are in place
        // only while the engine is constructed; the types object itself lives on as a member.
        types = std::make_unique<FakeDeviceTypes> (driver);
        const platform::AudioDeviceTypes::ScopedReplacement replacement (*types);
        engine = std::make_unique<AudioEngine> (&settings.store);

        // One folder per test name, deleted first, so sessions left by an earlier run or an
        // earlier row never appear; rows of one test share the folder and each row wipes it again.
        sessionsFolder = juce::File (TestHome::path()).getChildFile (
            juce::String ("welcome-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        sessionsFolder.deleteRecursively();
        session().setSessionsFolder (sessionsFolder);
    }

    void TearDown() override
    {
        // Closes any panel or dialog still up, then pumps so the queued callbacks of that
        // cancellation run while the window, component and engine still exist. The order of the
        // resets matters: the window and component are built over the engine, so they go first.
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        pumpMessages (50);
        window.reset();
        component.reset();
        engine.reset();
        pumpMessages (20);
    }

    // The lowest of the panel's buttons.
    static juce::Component& lastButton (WelcomeSessionPanel& panel)
    {
        // With no recent sessions the continue button is the lowest one; otherwise it is the last
        // recent button.
        return panel.recentButtons.empty() ? static_cast<juce::Component&> (panel.continueButton)
                                           : *panel.recentButtons.back();
    }

    SessionManager& session() { return engine->sessionManager; }

    MainComponent& makeComponent()
    {
        component = std::make_unique<MainComponent> (*engine);
        settleMessages();
        return *component;
    }

    MainComponent& openMainWindow()
    {
        // The window shares the engine's settings store as its properties.
        window = std::make_unique<MainWindow> ("Zantoq Engineer Corvane", &settings.store, *engine);
        EXPECT_TRUE (showAndFocus (*window));
        settleMessages (100);
        return window->getMainComponent();
    }

    // Session files "Show 0" .. "Show n-1" on disk and in the recent list,
    // the last one newest.
    juce::StringArray addRecentSessions (int count)
    {
        // paths is newest first, like the panel's buttons: for a count of 3 it holds Show 2, Show
        // 1, Show 0, so paths[1] is the file behind recentButtons[1].
        juce::StringArray paths;
        for (int i = 0; i < count; ++i)
        {
            const auto file = sessionsFolder.getChildFile ("Show " + juce::String (i))
                                  .getChildFile (SessionManager::sessionFileName);
            file.getParentDirectory().createDirectory();
            // The smallest session document the tests rely on loading: a Session element with an
            // empty Rack.
            file.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Session><Rack/></Session>\n");
            session().addToRecentSessions (file.getFullPathName());
            paths.insert (0, file.getFullPathName());
        }
        return paths;
    }

    EngineSettings settings;
    CapturedLog log;
    Alerts::Recorder alerts;
    FileChoosers::Recorder choosers;
    FakeDriver driver;
    std::unique_ptr<FakeDeviceTypes> types;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<MainComponent> component;
    std::unique_ptr<MainWindow> window;
    juce::File sessionsFolder;
};

//==============================================================================
TEST_F (WelcomePanelTest, SizeAndRecentButtonsFollowTheRecentList)
{
    // With eight recent sessions only six buttons are shown, newest first from Show 7 down to Show
    // 2, and the panel is 754 high; with none it is 448 and the recent heading is hidden.
    const struct
    {
        int recent;
        int height;
        juce::StringArray buttons;
    } table[] = {
        { 0, 448, {} },
        { 1, 544, { "Show 0" } },
        { 8, 754, { "Show 7", "Show 6", "Show 5", "Show 4", "Show 3", "Show 2" } },
    };

    for (const auto& row : table)
    {
        SCOPED_TRACE (juce::String (row.recent) + " recent sessions");
        start();
        const auto paths = addRecentSessions (row.recent);
        makeComponent().showWelcomePanel();

        auto* panel = waitForPanel();
        ASSERT_NE (panel, nullptr);
        EXPECT_EQ (panel->getWidth(), 640);
        EXPECT_EQ (panel->getHeight(), row.height);
        EXPECT_EQ (panel->titleLabel.getText(), "Welcome to Zantoq Engineer Corvane");
        EXPECT_EQ (panel->recentHeading.isVisible(), row.recent > 0);
        // The panel must be a normal top-level window, not a temporary one such as a popup.
        EXPECT_EQ (panel->getPeer()->getStyleFlags() & juce::ComponentPeer::windowIsTemporary, 0);
        const auto display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
        // The panel is centred on the primary display's user area, the part not taken by panels of
        // the desktop.
        EXPECT_EQ (panel->getScreenBounds().getCentre(), display.getCentre());

        juce::StringArray shown;
        for (auto& button : panel->recentButtons)
            shown.add (button->getButtonText());
        EXPECT_EQ (shown, row.buttons);

        // The content fits inside the margins at the default size.
        EXPECT_EQ (lastButton (*panel).getHeight(), row.recent > 0 ? 38 : 56);
        EXPECT_LE (lastButton (*panel).getBottom(), panel->getHeight() - WelcomeSessionPanel::topMargin);

        if (row.recent == 8)
        {
            const auto picture = saveWindowImage (*panel, "welcome-panel-8-recent");
            EXPECT_TRUE (picture.existsAsFile());
            // White title text was drawn on the dark panel.
            const auto image = panel->createComponentSnapshot (panel->titleLabel.getBounds());
            int bright = 0;
            for (int y = 0; y < image.getHeight(); ++y)
                for (int x = 0; x < image.getWidth(); ++x)
                    bright += image.getPixelAt (x, y).getBrightness() > 0.8f ? 1 : 0;
            EXPECT_GT (bright, 50);
        }
        // Ends the row by hand so the next start() finds no panel, window or engine; gtest's own
        // TearDown afterwards resets pointers that are already null.
        TearDown();
    }
}

TEST_F (WelcomePanelTest, EachWayOfLeavingDoesWhatItSays)
{
    // What each way of leaving must lead to: nothing at all, the new-session name dialog, the
    // open-file chooser, the recent session opened, or an alert followed by the panel again.
    enum class Expect { nothing, nameDialog, fileChooser, sessionOpen, failureThenPanelAgain };
    struct Row
    {
        const char* name;
        std::function<void (WelcomeSessionPanel&)> leave;
        Expect expect;
        bool sessionFileRemoved = false;
        // The file the open dialog answers with; none: it stays unanswered.
        juce::String chosenText;
    };
    const juce::String gone = "The session file is not there: it was moved, renamed or deleted.";
    const juce::String unreadable = "The file could not be read: it is damaged, cut short or not a session file.";
    // With three recent sessions recentButtons[1] is "Show 1", paths[1]. The "click elsewhere" row
    // calls inputAttemptWhenModal directly, as JUCE does for a click outside a modal component.
    const Row table[] = {
        { "create", [] (WelcomeSessionPanel& p) { p.newSessionButton.triggerClick(); }, Expect::nameDialog },
        { "open", [] (WelcomeSessionPanel& p) { p.openSessionButton.triggerClick(); }, Expect::fileChooser },
        { "open a damaged file", [] (WelcomeSessionPanel& p) { p.openSessionButton.triggerClick(); },
          Expect::failureThenPanelAgain, false, "<Session><Rack" },
        { "continue", [] (WelcomeSessionPanel& p) { p.continueButton.triggerClick(); }, Expect::nothing },
        { "recent", [] (WelcomeSessionPanel& p) { p.recentButtons[1]->triggerClick(); }, Expect::sessionOpen },
        { "recent that has gone", [] (WelcomeSessionPanel& p) { p.recentButtons[1]->triggerClick(); },
          Expect::failureThenPanelAgain, true },
        { "click elsewhere", [] (WelcomeSessionPanel& p) { p.inputAttemptWhenModal(); }, Expect::nothing },
    };

    for (const auto& row : table)
    {
        SCOPED_TRACE (row.name);
        start();
        const auto paths = addRecentSessions (3);
        // The chooser recorder is not cleared by start(), so the count is taken relative to this
        // row's start.
        const int choosersBefore = choosers.size();
        if (row.sessionFileRemoved)
            juce::File (paths[1]).deleteFile();
        makeComponent().showWelcomePanel();
        auto* panel = waitForPanel();
        ASSERT_NE (panel, nullptr);

        row.leave (*panel);
        EXPECT_TRUE (panelIsGone());
        pumpMessages (100);

        // The failure names the recent file unless the row answers the open dialog, which happens
        // only after the panel has gone; the answer there is a file cut short in the middle of its
        // Rack element.
        juce::String failed = paths[1];
        if (row.chosenText.isNotEmpty())
        {
            const auto damaged = sessionsFolder.getChildFile ("Damaged/session.zqsn");
            ASSERT_TRUE (damaged.getParentDirectory().createDirectory().wasOk());
            ASSERT_TRUE (damaged.replaceWithText (row.chosenText));
            ASSERT_TRUE (choosers.answerLast ({ damaged }));
            failed = damaged.getFullPathName();
        }

        if (row.expect == Expect::failureThenPanelAgain)
        {
            // Why, then the panel again, where the user chooses anew.
            ASSERT_EQ (alerts.size(), 1);
            EXPECT_EQ (alerts.last().title, "Could not open session");
            EXPECT_EQ (alerts.last().message,
                       "Failed to load " + failed + "\n\n" + (row.sessionFileRemoved ? gone : unreadable));
            // The alert is up on its own: the panel must come back only after the alert is
            // answered.
            EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr) << "the panel came before the answer";
            ASSERT_TRUE (alerts.answerLast (0));
            EXPECT_NE (waitForPanel(), nullptr) << "no panel to choose again";
            EXPECT_FALSE (session().hasSessionFile());
            TearDown();
            continue;
        }

        EXPECT_EQ (alerts.size(), 0);
        // The name dialog is a text prompt, counted by textSize, not by size.
        EXPECT_EQ (alerts.textSize(), row.expect == Expect::nameDialog ? 1 : 0);
        if (row.expect == Expect::nameDialog)
        {
            EXPECT_EQ (alerts.lastText().title, "New session");
        }
        EXPECT_EQ (choosers.size() - choosersBefore, row.expect == Expect::fileChooser ? 1 : 0);
        if (row.expect == Expect::fileChooser)
        {
            EXPECT_EQ (choosers.last().title, "Open session");
        }
        // Only the recent row opens a file; every other row leaves no current session file.
        EXPECT_EQ (session().getCurrentFile().getFullPathName(),
                   row.expect == Expect::sessionOpen ? paths[1] : juce::String());
        EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr);

        TearDown();
    }
}

TEST_F (WelcomePanelTest, NoPanelWhileASessionIsOpen)
{
    start();
    // An open session means showWelcomePanel shows nothing; 200 pumped messages give any panel
    // time to appear.
    ASSERT_TRUE (session().createSession ("Open Already", {}));
    makeComponent().showWelcomePanel();
    pumpMessages (200);
    EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr);
}

// The choice is carried out after the panel has gone; by then the main
// component may have been destroyed.
TEST_F (WelcomePanelTest, ChoiceArrivingAfterTheMainComponentIsGoneDoesNothing)
{
    start();
    makeComponent().showWelcomePanel();
    auto* panel = waitForPanel();
    ASSERT_NE (panel, nullptr);
    // The choice is made directly and the component is destroyed before the message loop can carry
    // it out, so no name dialog may follow.
    panel->finish (WelcomeSessionPanel::newSession, {});
    component.reset();
    pumpMessages (200);
    EXPECT_EQ (alerts.textSize(), 0);
}

// A window manager moves the main window right after mapping it: the
// start-up panels must still be there afterwards, and a click on the main
// window is still what closes them.
TEST_F (WelcomePanelTest, PanelsStayUpWhileTheMainWindowMoves)
{
    const struct
    {
        const char* name;
        std::function<void (MainComponent&)> show;
        juce::Point<int> clickAt; // apart, so the pointer moves for each click
    } panels[] = {
        { "welcome panel", [] (MainComponent& main) { main.showWelcomePanel(); }, { 40, 40 } },
        { "session device picker", [] (MainComponent& main) { main.showSessionDevicePicker ("Gone"); }, { 80, 60 } },
    };

    for (const auto& row : panels)
    {
        SCOPED_TRACE (row.name);
        start();
        auto& main = openMainWindow();
        row.show (main);
        ASSERT_TRUE (waitUntil ([] { return juce::Component::getCurrentlyModalComponent() != nullptr; }));
        auto* panel = juce::Component::getCurrentlyModalComponent();
        ASSERT_TRUE (waitUntil ([&] { return panel->isShowing(); }));

        // Three moves that end where they began, then a move to 30, 20 made from outside the
        // program through XInput, each followed by pumping so the window manager's answer arrives.
        const auto from = window->getPosition();
        for (const auto offset : { juce::Point<int> (40, 30), juce::Point<int> (-20, 10), juce::Point<int> (0, 0) })
        {
            window->setTopLeftPosition (from + offset);
            pumpMessages (150);
        }
        XInput::run ({ "windowmove", juce::String (xWindowId (*window)), "30", "20" });
        pumpMessages (300);

        EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), panel);
        EXPECT_TRUE (panel->isShowing());

        // A real click on the main window closes it, and nothing is chosen.
        ASSERT_TRUE (XInput::click (screenPoint (main.getRackArea(), row.clickAt)));
        EXPECT_TRUE (waitUntil ([] { return juce::Component::getCurrentlyModalComponent() == nullptr; }));
        pumpMessages (100);
        EXPECT_EQ (alerts.textSize(), 0);
        // The click chose nothing: no session file was opened or created.
        EXPECT_FALSE (session().hasSessionFile());
        TearDown();
    }
}

TEST_F (WelcomePanelTest, DraggedByItsTitleAndResizedByItsCornerWithinLimits)
{
    start();
    addRecentSessions (2);
    makeComponent().showWelcomePanel();
    auto* panel = waitForPanel();
    ASSERT_NE (panel, nullptr);
    ASSERT_TRUE (showAndFocus (*panel));

    const auto before = panel->getScreenPosition();
    // Dragging the title by (-120, -90) must move the panel by exactly that much.
    ASSERT_TRUE (XInput::drag (screenCentre (panel->titleLabel), screenCentre (panel->titleLabel) + juce::Point<int> (-120, -90)));
    ASSERT_TRUE (waitUntil ([&] { return panel->getScreenPosition() == before + juce::Point<int> (-120, -90); }))
        << panel->getScreenPosition().toString();

    // The point is 6 pixels inside the bottom-right corner. Dragging it 300 up and left would make
    // the 640-wide panel 340 wide, but it stops at its 560 x 420 limit.
    const auto corner = screenPoint (*panel, { panel->getWidth() - 6, panel->getHeight() - 6 });
    ASSERT_TRUE (XInput::drag (corner, corner - juce::Point<int> (300, 300)));
    ASSERT_TRUE (waitUntil ([&] { return panel->getWidth() == 560 && panel->getHeight() == 420; }))
        << panel->getBounds().toString();
    // The layout follows the new size.
    EXPECT_EQ (panel->continueButton.getWidth(), 560 - 2 * WelcomeSessionPanel::sideMargin);
    // Moving and resizing by hand leaves the panel modal.
    EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), panel);
}
} // namespace
} // namespace zq::test
