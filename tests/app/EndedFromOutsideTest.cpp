// The real program ended from outside with a change nobody saved: a signal
// to the program (`kill`, a desktop shutdown, a terminal closed under it), a
// closed terminal through scripts/run.sh, and the display server going away
// (a logout). Each time it ends in order without a question, keeps the change
// in a recovery version, and the next start offers that version.

#include "ProgramTestSupport.h"

#include "harness/JackServer.h"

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
    int signalNumber;
    const char* logged; // what the program says it heard
};

class EndedFromOutsideTest : public ::testing::TestWithParam<OutsideEnd>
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

        const auto window = findWindow (name, mainWindowTitle);
        ASSERT_TRUE (window.isNotEmpty());
        // The add panel moves one column on once the channel is there.
        const auto movedPanel = rackLayout::addButton (1, false);
        const auto before = pixelOf (name, window, movedPanel);
        ASSERT_TRUE (before.isNotEmpty());
        ASSERT_TRUE (waitFor ([&]
        {
            clickInWindow (name, window, rackLayout::addButton (0, false), [] { return false; });
            return waitFor ([&] { const auto now = pixelOf (name, window, movedPanel); return now.isNotEmpty() && now != before; }, 5);
        }, 60)) << "the channel was not added\n" << home.logText();
    }

    std::unique_ptr<PrivateDisplay> display = std::make_unique<PrivateDisplay>();
    JackServer jack;
    ProgramHome home;
    RunDeadline deadline { 400 };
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

        switch (end.way)
        {
            case EndWay::signalToProgram: program->signal (end.signalNumber); break;
            case EndWay::hangUpOfRunScript: program->signalGroup (end.signalNumber); break;
            case EndWay::displayGone: display.reset(); break;
        }
        EXPECT_EQ (program->waitForExit (120), std::optional<int> (0))
            << output().loadFileAsString() << "\n" << home.logText();
    }

    const auto log = home.logText();
    EXPECT_TRUE (containsInOrder (log, { end.logged, "ZQCorvane shutting down",
                                         "[Recovery] the unsaved changes of Untitled were written to "
                                             + recovery.getFullPathName() }));
    EXPECT_TRUE (recovery.loadFileAsString().contains ("<Channel")) << recovery.loadFileAsString();
    EXPECT_TRUE (marker.loadFileAsString().contains (" - ended in order at ")) << marker.loadFileAsString();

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

INSTANTIATE_TEST_SUITE_P (
    Ends, EndedFromOutsideTest,
    ::testing::Values (OutsideEnd { "Sigterm", EndWay::signalToProgram, SIGTERM, "[Signal] SIGTERM received - shutting down" },
                       OutsideEnd { "HangUpOfItsTerminal", EndWay::signalToProgram, SIGHUP, "[Signal] SIGHUP received - shutting down" },
                       OutsideEnd { "HangUpThroughRunScript", EndWay::hangUpOfRunScript, SIGHUP, "received - shutting down" },
                       OutsideEnd { "DisplayServerKilled", EndWay::displayGone, 0,
                                 "[Display] the connection to the X display was lost - shutting down" }),
    [] (const auto& info) { return std::string (info.param.name); });
} // namespace
} // namespace zq::test
