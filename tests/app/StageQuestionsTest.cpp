// The program's questions and messages on stage, with the real program under
// a window manager, a private JACK server and a fresh home: a reflex Return
// on the quit question keeps the show going, and a failed save is told on
// the notice board while the rack keeps answering its clicks. Judged by the
// log, the windows on screen and what a JACK client hears through the rack.

#include "ProgramOnJack.h"

#include "harness/WindowCloseRequest.h"

#include <cmath>

namespace zq::test
{
namespace
{
const juce::String saveQuestionTitle = "^Save changes before quitting\\?$";

class StageQuestions : public ProgramOnJack
{
protected:
    // The machine's JACK lock, taken by the private server, keeps other JACK
    // tests waiting: the run ends well before the lock's bound.
    StageQuestions() : ProgramOnJack (4, 2.0) {}

    // A new session through the welcome panel, its proposed name taken with
    // Return, and one mono channel added with the add panel, then Live Mode:
    // the rack plays its input on its first output.
    void aChangedSessionInLiveMode()
    {
        const auto nameDialog = newSessionFromTheWelcomePanel();
        ASSERT_TRUE (nameDialog.isNotEmpty()) << home.logText();
        pressReturnUntil (display.displayName(), nameDialog, [&] { return windowGone ("^New session$"); });
        ASSERT_TRUE (home.waitForLog ("Session created: " + sessionFolder.getFullPathName(), 30)) << home.logText();

        window = findWindow (display.displayName(), mainWindowTitle);
        ASSERT_TRUE (window.isNotEmpty());
        ASSERT_TRUE (addChannel (0, false)) << "no channel added";
        ASSERT_NO_FATAL_FAILURE (switchToLiveMode());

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

        EXPECT_TRUE (clickUntil (window, rackLayout::muteAllSwitch, [&] { return muteAllLooksOn(); }))
            << "Mute All took no click while the notice stood";
        EXPECT_TRUE (noticeIsUp (display.displayName(), window)) << "the notice stands meanwhile";
        screenshot ("05-mute-all-on");
        EXPECT_LT (firstOutputPeak(), 0.01f) << "the rack plays under Mute All";
        EXPECT_TRUE (running->isRunning());
    }

    juce::File sessionFolder = home.folder().getChildFile ("Desktop/ZQ Corvane Sessions/New Session");
    float playing = 0.0f;
};

// In Live Mode with unsaved changes: the main window closed through the
// window manager and Return pressed on the question keeps the show playing;
// a save that fails while the rack plays is told without blocking Mute All.
TEST_F (StageQuestions, ReturnOnTheQuitQuestionAndAFailedSaveLeaveTheShowPlaying)
{
    runFromStart ({
        { "a changed session in Live Mode", [this] { aChangedSessionInLiveMode(); } },
        { "Return on the quit question keeps the show", [this] { returnOnTheQuitQuestionKeepsTheShow(); } },
        { "a failed save is told while Mute All answers", [this] { aFailedSaveIsToldWhileMuteAllAnswers(); } },
    });
}
} // namespace
} // namespace zq::test
