// The program's questions and messages on stage, with the real program under
// a window manager, a private JACK server and a fresh home: a reflex Return
// on the quit question keeps the show going, and a failed save is told on
// the notice board while the rack keeps answering its clicks. Judged by the
// log, the windows on screen and what a JACK client hears through the rack.

#include "ProgramTestSupport.h"

#include "harness/BuildTree.h"
#include "harness/JackServer.h"
#include "harness/JackTestClient.h"
#include "harness/PrivateSharedMemoryFolder.h"
#include "harness/WindowCloseRequest.h"

#include <cmath>
#include <sys/stat.h>

namespace zq::test
{
namespace
{
// Window-relative places, from the toolbar's layout at the main window's
// default width of 1400: the CONFIG / LIVE switch right of the title, and a
// point of Mute All (the second global switch, from x 607, 90 wide, 6 apart)
// in its own colour, clear of its text.
namespace stageLayout
{
constexpr juce::Point<int> modeButton { 8 + 149 + 4 + 46, 24 };
constexpr juce::Point<int> muteAllSwitch { 607 + 90 + 6 + 10, 24 };
} // namespace stageLayout

const juce::String saveQuestionTitle = "^Save changes before quitting\\?$";

class StageQuestions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (display.isRunning()) << "no private X server could be started";
        outputFolder = juce::File (test::buildTree::toolsFolder).getParentDirectory().getChildFile ("test-output")
                           .getChildFile ("StageQuestions")
                           .getChildFile (::testing::UnitTest::GetInstance()->current_test_info()->name());
        outputFolder.deleteRecursively();
        outputFolder.createDirectory();
        ASSERT_TRUE (program.getParentDirectory().createDirectory());
        ASSERT_TRUE (programFile().copyFileTo (program));
        chmod (program.getFullPathName().toRawUTF8(), 0755);
    }

    // The program's log goes beside the screenshots of a failed run: the
    // home it was written in is gone when the test ends.
    void TearDown() override
    {
        if (HasFailure())
            outputFolder.getChildFile ("program-log.txt").replaceWithText (home.logText());
    }

    std::unique_ptr<RunningProcess> start()
    {
        auto env = home.environment (display.displayName());
        env["JACK_DEFAULT_SERVER"] = jack.name();
        return std::make_unique<RunningProcess> (std::vector<std::string> { program.getFullPathName().toStdString() },
                                                 env, home.folder().getChildFile ("output.txt"));
    }

    juce::String xdotool (const juce::StringArray& args)
    {
        juce::StringArray command ("xdotool");
        command.addArray (args);
        return runOnDisplay (display.displayName(), command);
    }

    void screenshot (const juce::String& stage)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (400)); // a repaint after the last input
        saveScreen (display.displayName(), outputFolder.getChildFile (stage + ".png"));
    }

    bool windowGone (const juce::String& title) { return findWindow (display.displayName(), title, 0).isEmpty(); }

    void key (const juce::String& window, const juce::String& keyName)
    {
        activateWindow (display.displayName(), window);
        xdotool ({ "key", keyName });
    }

    // A key given again until done() holds: a window found before it could
    // take the focus misses a single key press.
    void keyUntil (const juce::String& window, const juce::String& keyName, const std::function<bool()>& done)
    {
        waitFor ([&] {
            if (done())
                return true;
            key (window, keyName);
            return waitFor (done, 5);
        }, 60);
    }

    // A click given again until its effect shows: a busy program may miss
    // one that reaches a window still settling.
    bool clickUntil (const juce::String& window, juce::Point<int> where, const std::function<bool()>& landed)
    {
        return waitFor ([&] {
            clickInWindow (display.displayName(), window, where, [] { return false; });
            return waitFor (landed, 5);
        }, 60);
    }

    bool logSince (int logBefore, const juce::String& line, double timeoutSeconds)
    {
        return waitFor ([&] { return home.logText().substring (logBefore).contains (line); }, timeoutSeconds);
    }

    // The peak the first rack output plays while impulses go into the first
    // rack input, recorded afresh a few times before the answer is silence:
    // a rack that got its device back after a late block on a loaded machine
    // has new ports, and the old connections went with the old ones.
    float firstOutputPeak()
    {
        std::vector<float> train ((size_t) jack.blockSize() * 64, 0.0f);
        train[0] = 0.8f;
        float peak = 0.0f;
        for (int attempt = 0; attempt < 4 && peak == 0.0f; ++attempt)
        {
            JackTestClient client (jack.name(), 1, 1, 1.5);
            const auto ins = client.findPorts ("ZQCorvane:in_", false);
            const auto outs = client.findPorts ("ZQCorvane:out_", true);
            if (ins.empty() || outs.empty())
                continue;
            client.connect (client.outputPort (0), ins[0]);
            client.connect (outs[0], client.inputPort (0));
            client.setSignal (0, train, true);
            std::this_thread::sleep_for (std::chrono::milliseconds (500));
            client.startRecording();
            client.waitForRecording (std::min (30.0, RunDeadline::secondsLeft()));
            peak = client.recordedPeak (0);
        }
        return peak;
    }

    // Whether Mute All looks red where the pointer is now: under the pointer
    // a switch looks lighter, its red still red and its grey still grey.
    bool muteAllLooksOn()
    {
        const auto look = pixelOf (display.displayName(), window, stageLayout::muteAllSwitch);
        if (look.length() != 7)
            return false;
        const auto colour = juce::Colour::fromString ("ff" + look.substring (1));
        return colour.getRed() > 160 && colour.getGreen() < 100 && colour.getBlue() < 100;
    }

    // A new session through the welcome panel, its proposed name taken with
    // Return, and one mono channel added with the add panel, then Live Mode:
    // the rack plays its input on its first output.
    void aChangedSessionInLiveMode()
    {
        juce::String nameDialog;
        for (int attempt = 1; attempt <= 3 && nameDialog.isEmpty(); ++attempt)
        {
            const auto panel = findWindow (display.displayName(), welcomeTitle);
            ASSERT_TRUE (panel.isNotEmpty()) << home.logText();
            if (waitUntilStill (display.displayName(), panel).isEmpty())
                continue;
            const juce::Point<int> newSession { welcomePanelLayout::width / 2, welcomePanelLayout::choiceCentreY (0) };
            clickUntil (panel, newSession, [&] {
                nameDialog = findWindow (display.displayName(), "^New session$", 0);
                return nameDialog.isNotEmpty();
            });
        }
        ASSERT_TRUE (nameDialog.isNotEmpty()) << home.logText();
        pressReturnUntil (display.displayName(), nameDialog, [&] { return windowGone ("^New session$"); });
        ASSERT_TRUE (home.waitForLog ("Session created: " + sessionFolder.getFullPathName(), 30)) << home.logText();

        window = findWindow (display.displayName(), mainWindowTitle);
        ASSERT_TRUE (window.isNotEmpty());
        const auto movedPanel = rackLayout::addButton (1, false);
        const auto emptyRack = pixelOf (display.displayName(), window, movedPanel);
        ASSERT_TRUE (emptyRack.isNotEmpty());
        ASSERT_TRUE (clickUntil (window, rackLayout::addButton (0, false), [&] {
            const auto now = pixelOf (display.displayName(), window, movedPanel);
            return now.isNotEmpty() && now != emptyRack;
        })) << "no channel added";

        const int logBeforeLive = home.logText().length();
        juce::String question;
        ASSERT_TRUE (clickUntil (window, stageLayout::modeButton, [&] {
            question = findWindow (display.displayName(), "^Switch to Live Mode\\?$", 0);
            return question.isNotEmpty();
        })) << home.logText();
        pressReturnUntil (display.displayName(), question, [&] { return windowGone ("^Switch to Live Mode"); });
        ASSERT_TRUE (logSince (logBeforeLive, "[PerformanceMode] switched to LIVE", 30))
            << home.logText().substring (logBeforeLive);

        playing = firstOutputPeak();
        ASSERT_NEAR (playing, 0.8f, 0.02f) << "an empty channel plays its input";
        screenshot ("01-live-mode-with-a-changed-session");
    }

    // The engineer's hand hits the main window's close button and then
    // Return, Space and Return again, the reflexes in front of any message:
    // the question stays, nothing is saved, the show goes on. Escape then
    // takes the question away.
    void returnOnTheQuitQuestionKeepsTheShow()
    {
        ASSERT_TRUE (requestWindowClose (display.displayName(), (unsigned long) window.getLargeIntValue()));
        const auto question = findWindow (display.displayName(), saveQuestionTitle, 30);
        ASSERT_TRUE (question.isNotEmpty()) << home.logText();
        waitUntilStill (display.displayName(), question);
        screenshot ("02-save-question");

        const int logBefore = home.logText().length();
        for (const char* keyName : { "Return", "space", "Return" })
        {
            key (question, keyName);
            std::this_thread::sleep_for (std::chrono::milliseconds (300));
        }
        std::this_thread::sleep_for (std::chrono::seconds (3));
        screenshot ("03-after-return");

        const auto since = home.logText().substring (logBefore);
        EXPECT_TRUE (running->isRunning()) << since;
        EXPECT_FALSE (since.contains ("Session saved")) << since;
        EXPECT_FALSE (since.contains ("shutting down")) << since;
        EXPECT_FALSE (windowGone (saveQuestionTitle)) << "a key answered the question";
        EXPECT_NEAR (firstOutputPeak(), playing, 0.02f) << "the outputs keep their level";

        keyUntil (question, "Escape", [&] { return windowGone (saveQuestionTitle); });
        EXPECT_TRUE (windowGone (saveQuestionTitle)) << "Escape takes the question away";
        EXPECT_TRUE (running->isRunning());
        EXPECT_FALSE (home.logText().substring (logBefore).contains ("Session saved"));
    }

    // A save that fails (something other than a file where the session file
    // was) is told on the notice board, not in a window of its own that
    // blocks the rack: Mute All answers a click while the notice stands.
    void aFailedSaveIsToldWhileMuteAllAnswers()
    {
        const auto sessionFile = sessionFolder.getChildFile ("session.zqsn");
        ASSERT_TRUE (sessionFile.deleteFile() && sessionFile.createDirectory().wasOk());

        const int logBefore = home.logText().length();
        ASSERT_TRUE (requestWindowClose (display.displayName(), (unsigned long) window.getLargeIntValue()));
        const auto question = findWindow (display.displayName(), saveQuestionTitle, 30);
        ASSERT_TRUE (question.isNotEmpty()) << home.logText();
        keyUntil (question, "s" /* Save */, [&] { return windowGone (saveQuestionTitle); });
        ASSERT_TRUE (logSince (logBefore, "SessionManager: failed to write", 30)) << home.logText().substring (logBefore);
        ASSERT_TRUE (waitFor ([&] { return noticeIsUp (display.displayName(), window); }, 30)) << "no notice shown";
        screenshot ("04-failed-save-told");
        EXPECT_TRUE (windowGone ("^Could not save session$")) << "told in a window of its own";
        EXPECT_TRUE (running->isRunning()) << "a failed save must not quit";

        EXPECT_TRUE (clickUntil (window, stageLayout::muteAllSwitch, [&] { return muteAllLooksOn(); }))
            << "Mute All took no click while the notice stood";
        EXPECT_TRUE (noticeIsUp (display.displayName(), window)) << "the notice stands meanwhile";
        screenshot ("05-mute-all-on");
        EXPECT_LT (firstOutputPeak(), 0.01f) << "the rack plays under Mute All";
        EXPECT_TRUE (running->isRunning());
    }

    using Stage = std::pair<const char*, std::function<void()>>;

    // A run's stages in order: the first that fails, or ends past the run's
    // deadline, ends the run.
    void runStages (std::initializer_list<Stage> stages)
    {
        for (const auto& [name, stage] : stages)
        {
            stage();
            ASSERT_FALSE (HasFatalFailure()) << "stage: " << name;
            ASSERT_FALSE (deadline.passed()) << "the run passed its deadline of " << deadline.seconds()
                                             << " s in the stage: " << name;
        }
    }

    PrivateDisplay display;
    JackServer jack { 48000, 256, 4 };
    // The machine's JACK lock, taken by the server above, keeps other JACK
    // tests waiting: the run ends well before the lock's bound (a process
    // with a /dev/shm of its own keeps no one waiting).
    RunDeadline deadline { PrivateSharedMemoryFolder::isPrivate() ? 2 * JackServer::lockHoldSeconds()
                                                                  : JackServer::lockHoldSeconds() - 60 };
    ProgramHome home;
    juce::File program = home.folder().getChildFile ("install/ZQCorvane");
    juce::File outputFolder;
    juce::File sessionFolder = home.folder().getChildFile ("Desktop/ZQ Corvane Sessions/New Session");
    std::unique_ptr<RunningProcess> running;
    juce::String window;
    float playing = 0.0f;
};

// In Live Mode with unsaved changes: the main window closed through the
// window manager and Return pressed on the question keeps the show playing;
// a save that fails while the rack plays is told without blocking Mute All.
TEST_F (StageQuestions, ReturnOnTheQuitQuestionAndAFailedSaveLeaveTheShowPlaying)
{
    running = start();
    ASSERT_TRUE (home.waitForLog ("MainWindow constructed OK")) << home.logText();

    runStages ({
        { "a changed session in Live Mode", [this] { aChangedSessionInLiveMode(); } },
        { "Return on the quit question keeps the show", [this] { returnOnTheQuitQuestionKeepsTheShow(); } },
        { "a failed save is told while Mute All answers", [this] { aFailedSaveIsToldWhileMuteAllAnswers(); } },
    });
    if (HasFatalFailure())
        return;

    running->signal (SIGTERM);
    EXPECT_EQ (running->waitForExit (120), std::optional<int> (0)) << home.logText();
}
} // namespace
} // namespace zq::test
