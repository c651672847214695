// The name dialogs (New session, Save session as, Rename snapshot) under a
// window manager, as a user meets them: the name is typed the moment the
// dialog's window is on the screen, without a pause and without a click
// into its field, and Return confirms it. Every key must land in the field.

#include "UiTestSupport.h"

#include "harness/TestDisplay.h"

#include "app/SessionMenu.h"
#include "engine/SessionManager.h"
#include "harness/ChildProcess.h"
#include "harness/TestHome.h"
#include "harness/WindowManager.h"
#include "services/PopupMenus.h"
#include "ui/rack/SnapshotBar.h"
#include "ui/widgets/ZQLookAndFeel.h"

namespace zq::test
{
namespace
{
// A main component whose driver reports no dropouts, so no notice comes up
// by itself to take the keys.
class QuietMainComponent : public MainComponent
{
public:
    using MainComponent::MainComponent;

protected:
    DeviceXruns readDeviceXruns() const override { return { true, 0, true, false }; }
};

// The engine on a private jackd with its rack in a titled window under a
// window manager. Alerts go to the screen: no recorder stands in for them.
class NameDialogKeysTest : public UiTest
{
protected:
    void SetUp() override
    {
        juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
        lastWindowActivityMs = 0;
        manager = std::make_unique<WindowManager> (TestDisplay::name());
        engine = std::make_unique<AudioEngine> (&settings.store);
        sessionsFolder = juce::File (TestHome::path()).getChildFile ("sessions-typed");
        sessionsFolder.deleteRecursively();
        engine->sessionManager.setSessionsFolder (sessionsFolder);

        rack = new QuietMainComponent (*engine);
        window = std::make_unique<juce::DocumentWindow> ("Rack", juce::Colours::black, 0);
        window->setUsingNativeTitleBar (true);
        window->setContentOwned (rack, true);
        window->setTopLeftPosition (40, 40);
        window->addToDesktop();
        window->setVisible (true);
        ASSERT_TRUE (waitUntil ([&] { return window->isShowing() && xWindowId (*window) != 0; }));
        ASSERT_TRUE (xdotool ({ "windowactivate", "--sync", std::to_string (xWindowId (*window)) }));
        settleMessages (200);
    }

    void TearDown() override
    {
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        settleMessages (50);
        window.reset();
        engine.reset();
        manager.reset();
        settleMessages (20);
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    bool xdotool (const std::vector<std::string>& arguments)
    {
        std::vector<std::string> command { "xdotool" };
        command.insert (command.end(), arguments.begin(), arguments.end());
        return runTool (command, {}, 30, [] { pumpMessages (5); }).succeeded();
    }

    // Opens a dialog as the program does, from its message loop, while the
    // window manager is too busy to put it on the screen at once (as a
    // loaded desktop is); then types text and presses Return the moment the
    // manager has shown the dialog titled title: a watcher outside the
    // program polls for it and types at once, as a user who does not wait
    // would, with no click into the field. The message loop runs meanwhile.
    void typeTheMomentItShows (std::function<void()> open, const juce::String& title, const juce::String& text)
    {
        manager->pause();
        juce::MessageManager::callAsync (std::move (open));
        settleMessages (300);
        manager->resume();
        const std::string script =
            "end=$(( $(date +%s) + 20 )); "
            "until xdotool search --onlyvisible --name '^" + title.toStdString() + "$' > /dev/null; do "
            "  [ $(date +%s) -gt $end ] && exit 3; "
            "done; "
            "xdotool type --delay 15 '" + text.toStdString() + "' && xdotool key Return";
        const auto typed = runTool ({ "sh", "-c", script }, {}, 40, [] { pumpMessages (2); });
        ASSERT_TRUE (typed.succeeded()) << typed.describe();
    }

    ZQLookAndFeel lookAndFeel;
    JackServer server;
    EngineSettings settings;
    CapturedLog log;
    std::unique_ptr<WindowManager> manager;
    std::unique_ptr<AudioEngine> engine;
    juce::File sessionsFolder;
    QuietMainComponent* rack = nullptr; // owned by the window
    std::unique_ptr<juce::DocumentWindow> window;
};

TEST_F (NameDialogKeysTest, NamesTypedTheMomentTheDialogShowsAreTheNamesUsed)
{
    auto& sessions = engine->sessionManager;
    const struct
    {
        const char* dialog;
        std::function<void()> open;
        juce::String typed;
        std::function<juce::String()> result;
    } table[] = {
        { "New session", [&] { rack->getSessionMenu().confirmNewSession(); }, "Gig Tonight",
          [&] { return sessions.hasSessionFile() ? sessions.getSessionName() : juce::String(); } },
        { "Save session as", [&] { rack->getSessionMenu().promptSaveSessionAs(); }, "Encore Set",
          [&] { return sessions.hasSessionFile() ? sessions.getSessionName() : juce::String(); } },
        { "Rename snapshot",
          [&] {
              engine->snapshotManager.captureSnapshot();
              PopupMenus::Recorder menus;
              menus.answerNextWith (SnapshotBar::renameItem);
              dynamic_cast<SnapshotBar*> (rack->getSnapshotBar())->showSnapshotMenu (0);
          },
          "Opening Song", [&] { return engine->snapshotManager.getSnapshotName (0); } },
    };

    for (const auto& row : table)
    {
        SCOPED_TRACE (row.dialog);
        typeTheMomentItShows (row.open, TRANS (row.dialog), row.typed);
        EXPECT_TRUE (runMessagesUntil ([&] { return row.result() == row.typed; }, 15.0))
            << "the dialog gave \"" << row.result() << "\"\n" << log.text();
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        settleMessages (100);
        ASSERT_TRUE (xdotool ({ "windowactivate", "--sync", std::to_string (xWindowId (*window)) }));
    }
}
} // namespace
} // namespace zq::test
