// The real program ended from outside with a change nobody saved: a signal
// to the program (`kill`, a desktop shutdown, a terminal closed under it),
// signals back to back (a logout sends SIGHUP right behind SIGTERM), a
// closed terminal through scripts/run.sh, and the display server going away
// (a logout). Each time it keeps the change in a recovery version before
// anything can end it, and the next start offers that version. A run cut
// short after such a version was opened and edited offers that version,
// not the older hand-saved file.

#include "ProgramTestSupport.h"

#include "harness/JackServer.h"
#include "harness/SmallDisk.h"

#include <csignal>

namespace zq::test
{
namespace
{
enum class EndWay
{
    signalToProgram,
    hangUpOfRunScript, // its process group, as a closed terminal does
    displayGone
};

struct OutsideEnd
{
    const char* name;
    EndWay way;
    std::vector<int> signalNumbers; // sent back to back, without a pause
    const char* logged;             // what the program says it heard
};

void PrintTo (const OutsideEnd& end, std::ostream* os)
{
    *os << end.name;
}

class ProgramEndedFromOutside : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (display->isRunning()) << "no private X server could be started";
    }

    std::unique_ptr<RunningProcess> startProgram()
    {
        return std::make_unique<RunningProcess> (std::vector<std::string> { programFile().getFullPathName().toStdString() },
                                                 home.environment (display->displayName()), output());
    }

    // As an engineer starts it from a terminal: a process group of its own.
    std::unique_ptr<RunningProcess> startRunScript()
    {
        auto environment = home.environment (display->displayName());
        environment["ZQ_BUILD_DIR"] = programFile().getParentDirectory().getFullPathName().toStdString();
        environment["ZQ_RUN_NO_BUILD"] = "1";
        return std::make_unique<RunningProcess> (std::vector<std::string> { "/usr/bin/setsid", "/bin/bash", ZQ_RUN_SCRIPT },
                                                 environment, output());
    }

    juce::File output() const { return home.folder().getChildFile ("output.txt"); }

    // "Continue without a session" on the welcome panel, then a mono channel
    // added to the rack with "+ Mono": a change that is in no file.
    void addAChannelToAnUntitledRack()
    {
        const auto& name = display->displayName();
        const auto continueButton = juce::Point<int> (welcomePanelLayout::width / 2, welcomePanelLayout::choiceCentreY (2));
        ASSERT_TRUE (waitFor ([&]
        {
            const auto panel = findWindow (name, welcomeTitle, 5);
            if (panel.isEmpty())
                return true;
            if (! waitUntilStill (name, panel).isEmpty())
                clickInWindow (name, panel, continueButton, [] { return false; });
            return waitFor ([&] { return findWindow (name, welcomeTitle, 0).isEmpty(); }, 5);
        }, 90)) << home.logText();

        addAMonoChannel (0);
    }

    // "+ Mono" in the add panel after that many columns.
    void addAMonoChannel (int columnsBefore)
    {
        const auto& name = display->displayName();
        const auto window = findWindow (name, mainWindowTitle);
        ASSERT_TRUE (window.isNotEmpty());
        // The add panel moves one column on once the channel is there.
        const auto movedPanel = rackLayout::addButton (columnsBefore + 1, false);
        const auto before = pixelOf (name, window, movedPanel);
        ASSERT_TRUE (before.isNotEmpty());
        ASSERT_TRUE (waitFor ([&]
        {
            clickInWindow (name, window, rackLayout::addButton (columnsBefore, false), [] { return false; });
            return waitFor ([&] { const auto now = pixelOf (name, window, movedPanel); return now.isNotEmpty() && now != before; }, 5);
        }, 60)) << "the channel was not added\n" << home.logText();
    }

    // Sends the signals to the program back to back (or takes the display
    // away) and waits for its end: exit code 0 after one signal, which ends
    // it in order; the later signals of several end it at once, once the
    // change is kept.
    void endFromOutside (RunningProcess& program, const OutsideEnd& end)
    {
        switch (end.way)
        {
            case EndWay::signalToProgram:
                for (const int signalNumber : end.signalNumbers)
                    program.signal (signalNumber);
                break;
            case EndWay::hangUpOfRunScript: program.signalGroup (end.signalNumbers.front()); break;
            case EndWay::displayGone: display.reset(); break;
        }
        if (end.signalNumbers.size() > 1)
            EXPECT_TRUE (program.waitForEnd (120)) << output().loadFileAsString() << "\n" << home.logText();
        else
            EXPECT_EQ (program.waitForExit (120), std::optional<int> (0))
                << output().loadFileAsString() << "\n" << home.logText();
    }

    std::unique_ptr<PrivateDisplay> display = std::make_unique<PrivateDisplay>();
    JackServer jack;
    ProgramHome home;
    RunDeadline deadline { 600 };
};

class EndedFromOutsideTest : public ProgramEndedFromOutside, public ::testing::WithParamInterface<OutsideEnd>
{
};

TEST_P (EndedFromOutsideTest, TheUnsavedChangeIsKeptAndOfferedAtTheNextStart)
{
    const auto& end = GetParam();
    const auto recovery = home.folder().getChildFile ("Desktop/ZQ Corvane Sessions/Untitled.zqsn.recovered");
    const auto marker = home.logsFolder().getChildFile ("startup-marker.txt");

    {
        auto program = end.way == EndWay::hangUpOfRunScript ? startRunScript() : startProgram();
        ASSERT_TRUE (home.waitForLog ("MainWindow constructed OK", 120)) << home.logText();
        addAChannelToAnUntitledRack();
        if (HasFatalFailure())
            return;

        endFromOutside (*program, end);
    }

    const auto log = home.logText();
    EXPECT_TRUE (containsInOrder (log, { end.logged, "[Recovery] the unsaved changes of Untitled were written to "
                                                         + recovery.getFullPathName() }));
    EXPECT_TRUE (recovery.loadFileAsString().contains ("<Channel")) << recovery.loadFileAsString();
    if (end.signalNumbers.size() > 1)
    {
        // The later signals ended it once the change was kept.
        EXPECT_TRUE (containsInOrder (log, { "[Recovery] the unsaved changes of Untitled were written to ",
                                             "received during shutdown - ending the process now" }));
    }
    else
    {
        EXPECT_TRUE (containsInOrder (log, { "[Recovery] the unsaved changes of Untitled were written to ",
                                             "ZQCorvane shutting down" }));
        EXPECT_TRUE (marker.loadFileAsString().contains (" - ended in order at ")) << marker.loadFileAsString();
    }

    if (display == nullptr)
        display = std::make_unique<PrivateDisplay>();
    ASSERT_TRUE (display->isRunning());
    const auto before = home.logText().length();
    auto program = startProgram();
    const auto question = findWindow (display->displayName(), "^Recover unsaved changes\\?$");
    ASSERT_TRUE (question.isNotEmpty()) << home.logText();
    EXPECT_TRUE (findWindow (display->displayName(), "Recover previous session", 0).isEmpty());
    if (const char* keep = std::getenv ("ZQ_SCREENSHOT_DIR"))
        saveScreen (display->displayName(), juce::File (keep).getChildFile (juce::String ("recover-unsaved-") + end.name + ".png"));

    // "Recover", its first button, takes the change back into the rack.
    const auto opened = "SessionManager: the unsaved rack kept in " + recovery.getFullPathName() + " was opened";
    EXPECT_TRUE (pressReturnUntil (display->displayName(), question, [&] { return home.logText().substring (before).contains (opened); }))
        << home.logText().substring (before);
    EXPECT_TRUE (findWindow (display->displayName(), welcomeTitle, 3).isEmpty()) << "the recovered rack is up: no welcome panel";

    program->signal (SIGTERM);
    EXPECT_EQ (program->waitForExit (120), std::optional<int> (0));
}

// A run cut short (SIGKILL) after it had opened the changes an earlier end
// from outside kept and gone on from them: the next start offers that newer
// version, not the older hand-saved file, and Recover opens it.
TEST_F (ProgramEndedFromOutside, ARunCutShortOffersTheNewestVersionItsSessionHas)
{
    const auto sessionFile = home.folder().getChildFile ("Desktop/ZQ Corvane Sessions/Show/session.zqsn");
    const auto recovery = sessionFile.getSiblingFile ("session.zqsn.recovered");
    ASSERT_TRUE (sessionFile.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (sessionFile.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Session><Rack>"
                                              "<Channel name=\"Hand saved\" type=\"mono\"/></Rack></Session>\n"));
    ASSERT_TRUE (sessionFile.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (1)));
    // The session is open when the first run starts: a run before it crashed.
    ASSERT_TRUE (home.logsFolder().createDirectory().wasOk());
    ASSERT_TRUE (home.logsFolder().getChildFile ("crash.log").replaceWithText ("Crashed at 1 Jan 2026 1:00:00am\n"));
    ASSERT_TRUE (home.logsFolder().getChildFile ("last-open-session.txt").replaceWithText (sessionFile.getFullPathName()));
    const auto& name = display->displayName();
    const auto openedFromRecovery = "Session opened from its earlier version " + recovery.getFullPathName();

    // A change, then SIGTERM: the change is kept beside the session file.
    {
        auto program = startProgram();
        const auto prompt = findWindow (name, "^Recover previous session\\?$");
        ASSERT_TRUE (prompt.isNotEmpty()) << home.logText();
        ASSERT_TRUE (pressReturnUntil (name, prompt, [&]
                                       { return home.logText().contains ("Session opened: " + sessionFile.getFullPathName()); }))
            << home.logText();
        addAMonoChannel (1);
        if (HasFatalFailure())
            return;
        program->signal (SIGTERM);
        EXPECT_EQ (program->waitForExit (120), std::optional<int> (0)) << home.logText();
    }
    ASSERT_TRUE (recovery.existsAsFile()) << home.logText();

    // Recover opens it; another change; the run is cut short.
    {
        const auto before = home.logText().length();
        auto program = startProgram();
        const auto question = findWindow (name, "^Recover unsaved changes\\?$");
        ASSERT_TRUE (question.isNotEmpty()) << home.logText();
        ASSERT_TRUE (pressReturnUntil (name, question, [&]
                                       { return home.logText().substring (before).contains (openedFromRecovery); }))
            << home.logText().substring (before);
        addAMonoChannel (2);
        if (HasFatalFailure())
            return;
        program->signal (SIGKILL);
        EXPECT_TRUE (program->waitForEnd (60));
    }

    // The question offers the version the first change is in.
    const auto before = home.logText().length();
    auto program = startProgram();
    const auto prompt = findWindow (name, "^Recover previous session\\?$");
    ASSERT_TRUE (prompt.isNotEmpty()) << home.logText().substring (before);
    EXPECT_TRUE (home.logText().substring (before).contains ("[Recovery] offering " + recovery.getFullPathName()))
        << home.logText().substring (before);
    if (const char* keep = std::getenv ("ZQ_SCREENSHOT_DIR"))
        saveScreen (name, juce::File (keep).getChildFile ("recover-newest-version.png"));
    EXPECT_TRUE (pressReturnUntil (name, prompt, [&]
                                   { return home.logText().substring (before).contains (openedFromRecovery); }))
        << home.logText().substring (before);
    program->signal (SIGTERM);
    EXPECT_EQ (program->waitForExit (120), std::optional<int> (0));
}

// A kept version that does not open: Recover says why on screen, and the
// next start offers it again, as it does after a run that ended while the
// question was up.
TEST_F (ProgramEndedFromOutside, AKeptVersionThatWillNotOpenSaysWhyAndIsOfferedAgain)
{
    const auto version = home.folder().getChildFile ("Desktop/ZQ Corvane Sessions/Untitled.zqsn.recovered");
    ASSERT_TRUE (version.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (version.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Session><Rack><Chan"));
    ASSERT_TRUE (home.logsFolder().createDirectory().wasOk());
    const auto note = home.logsFolder().getChildFile ("recovery-version.txt");
    ASSERT_TRUE (note.replaceWithText (version.getFullPathName()));
    const auto& name = display->displayName();

    for (const char* run : { "first start", "next start" })
    {
        SCOPED_TRACE (run);
        auto program = startProgram();
        const auto question = findWindow (name, "^Recover unsaved changes\\?$");
        ASSERT_TRUE (question.isNotEmpty()) << home.logText();
        juce::String failure;
        EXPECT_TRUE (pressReturnUntil (name, question, [&]
        {
            failure = findWindow (name, "^Could not open session$", 0);
            return failure.isNotEmpty();
        })) << home.logText();
        EXPECT_TRUE (note.existsAsFile()) << "the offer stands until a version opens or is declined";
        program->signal (SIGTERM);
        EXPECT_EQ (program->waitForExit (120), std::optional<int> (0));
    }

    // A run ended while the question is up: nobody declined it.
    {
        auto program = startProgram();
        ASSERT_TRUE (findWindow (name, "^Recover unsaved changes\\?$").isNotEmpty()) << home.logText();
        program->signal (SIGTERM);
        EXPECT_EQ (program->waitForExit (120), std::optional<int> (0));
        EXPECT_TRUE (note.existsAsFile()) << home.logText();
    }
}

// A recovery version that cannot be written (the disk is full when the
// signal comes): the next start says on screen that the changes are lost,
// and why.
TEST_F (ProgramEndedFromOutside, UnsavedChangesThatCouldNotBeKeptAreToldAtTheNextStart)
{
    const auto sessions = home.folder().getChildFile ("Desktop/ZQ Corvane Sessions");
    const SmallDisk disk (sessions, 256 * 1024);
    if (! disk.isMounted())
        GTEST_SKIP() << "no small disk: " << disk.why();
    const auto& name = display->displayName();
    const auto recovery = sessions.getChildFile ("Untitled.zqsn.recovered");

    {
        auto program = startProgram();
        ASSERT_TRUE (home.waitForLog ("MainWindow constructed OK", 120)) << home.logText();
        addAChannelToAnUntitledRack();
        if (HasFatalFailure())
            return;
        // Every byte of the disk taken.
        {
            juce::FileOutputStream filler (sessions.getChildFile ("filler"));
            ASSERT_TRUE (filler.openedOk());
            const juce::MemoryBlock chunk (4096, true);
            while (filler.write (chunk.getData(), chunk.getSize()) && filler.getStatus().wasOk())
                filler.flush();
        }
        program->signal (SIGTERM);
        EXPECT_EQ (program->waitForExit (120), std::optional<int> (0)) << home.logText();
    }
    EXPECT_FALSE (recovery.existsAsFile());
    EXPECT_TRUE (home.logText().contains ("[Recovery] the unsaved changes of Untitled could not be written to "
                                          + recovery.getFullPathName()))
        << home.logText();

    const auto before = home.logText().length();
    auto program = startProgram();
    ASSERT_TRUE (home.waitForLog ("MainWindow constructed OK", 120));
    const auto window = findWindow (name, mainWindowTitle);
    ASSERT_TRUE (window.isNotEmpty());
    EXPECT_TRUE (waitFor ([&] { return noticeIsUp (name, window); }, 60)) << "the loss is told on screen";
    const auto told = home.logText().substring (before);
    EXPECT_TRUE (told.contains ("[Recovery] told at start: the unsaved changes of the last run could not be kept")) << told;
    EXPECT_TRUE (told.contains ("No space left on device")) << told;
    if (const char* keep = std::getenv ("ZQ_SCREENSHOT_DIR"))
        saveScreen (name, juce::File (keep).getChildFile ("unsaved-changes-lost.png"));
    program->signal (SIGTERM);
    EXPECT_EQ (program->waitForExit (120), std::optional<int> (0));
}

INSTANTIATE_TEST_SUITE_P (
    Ends, EndedFromOutsideTest,
    ::testing::Values (OutsideEnd { "Sigterm", EndWay::signalToProgram, { SIGTERM }, "[Signal] SIGTERM received - shutting down" },
                       OutsideEnd { "HangUpOfItsTerminal", EndWay::signalToProgram, { SIGHUP },
                                    "[Signal] SIGHUP received - shutting down" },
                       // Signals sent back to back may all be pending at once, and the
                       // kernel hands over the lowest-numbered first: any of them may be
                       // the one that starts the shutdown.
                       OutsideEnd { "LogoutSigtermThenSighup", EndWay::signalToProgram, { SIGTERM, SIGHUP },
                                    "received - shutting down" },
                       OutsideEnd { "SigtermSigintSighupBackToBack", EndWay::signalToProgram, { SIGTERM, SIGINT, SIGHUP },
                                    "received - shutting down" },
                       OutsideEnd { "HangUpThroughRunScript", EndWay::hangUpOfRunScript, { SIGHUP }, "received - shutting down" },
                       OutsideEnd { "DisplayServerKilled", EndWay::displayGone, { 0 },
                                    "[Display] the connection to the X display was lost - shutting down" }),
    [] (const auto& info) { return std::string (info.param.name); });
} // namespace
} // namespace zq::test
