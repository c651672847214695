// The real program under a private X display, a private JACK server and a
// fresh home: what it writes, shows and saves from start to shutdown.

#include "ProgramTestSupport.h"

#include "harness/JackServer.h"
#include "harness/ReadOnlyFolder.h"
#include "harness/StoredFileDamage.h"
#include "harness/BuildTree.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

namespace zq::test
{
namespace
{
class ProgramStartTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (display.isRunning()) << "no private X server could be started";
    }

    std::unique_ptr<RunningProcess> start (const juce::File& program = programFile(), const ProgramHome* in = nullptr)
    {
        const auto& where = in != nullptr ? *in : home;
        return std::make_unique<RunningProcess> (
            std::vector<std::string> { program.getFullPathName().toStdString() },
            where.environment (display.displayName()),
            where.folder().getChildFile ("output.txt"));
    }

    // Starts the program and waits until its main window is up.
    std::unique_ptr<RunningProcess> startToWindow()
    {
        auto program = start();
        EXPECT_TRUE (home.waitForLog ("MainWindow constructed OK")) << home.logText();
        return program;
    }

    juce::String xdotool (const juce::StringArray& args)
    {
        juce::StringArray command ("xdotool");
        command.addArray (args);
        return runOnDisplay (display.displayName(), command);
    }

    PrivateDisplay display;
    JackServer jack;
    ProgramHome home;
};

struct SignalCase
{
    int signalNumber;
    const char* name;
};

class ProgramSignalTest : public ProgramStartTest, public ::testing::WithParamInterface<SignalCase>
{
};

// The log of a whole run in start-up and shutdown order, the marker, the
// window on screen, and an orderly end on SIGINT or SIGTERM that saves the
// settings (window placement and the plug-in catalogue included).
TEST_P (ProgramSignalTest, StartsInOrderShowsItsWindowAndShutsDownInOrderOnTheSignal)
{
    auto program = startToWindow();
    const auto window = findWindow (display.displayName(), mainWindowTitle);
    ASSERT_TRUE (window.isNotEmpty());

    // The window's own background colour left of the screen's centre, where
    // the welcome panel does not cover it: it is mapped and drawn.
    // A window just mapped may not have painted yet: captured again until it has.
    const auto screenshot = home.folder().getChildFile ("screen.png");
    juce::Colour rackPixel;
    waitFor ([&]
    {
        saveScreen (display.displayName(), screenshot);
        rackPixel = juce::ImageFileFormat::loadFrom (screenshot).getPixelAt (400, 540);
        return rackPixel.getARGB() == 0xff1e1e2e;
    }, 30);
    EXPECT_EQ (rackPixel.getARGB(), 0xff1e1e2e) << rackPixel.toDisplayString (false);
    if (const char* keep = std::getenv ("ZQ_SCREENSHOT_DIR"))
        screenshot.copyFileTo (juce::File (keep).getChildFile (juce::String ("main-window-") + GetParam().name + ".png"));

    program->signal (GetParam().signalNumber);
    EXPECT_EQ (program->waitForExit (120), std::optional<int> (0));

    EXPECT_TRUE (containsInOrder (home.logText(),
                                  { "Zantoq Engineer Corvane log",
                                    "--- initialise() entered ---",
                                    "[Priority]",
                                    "[Warmup]",
                                    "[MemoryLocking]",
                                    "ZQCorvane starting up - version 1.0.0",
                                    "AudioEngine constructed OK",
                                    "MainWindow constructed OK",
                                    "WindowsGestureHandler installed inert: no touch device is attached",
                                    juce::String ("[Signal] ") + GetParam().name + " received - shutting down",
                                    "ZQCorvane shutting down" }));
    EXPECT_TRUE (home.logsFolder().getChildFile ("startup-marker.txt").loadFileAsString().startsWith ("initialise() reached at "));

    const auto settings = juce::parseXML (home.settingsFile());
    ASSERT_NE (settings, nullptr) << "no settings file at " << home.settingsFile().getFullPathName();
    const auto text = home.settingsFile().loadFileAsString();
    EXPECT_TRUE (text.contains ("mainWindowBounds")) << text;
    EXPECT_TRUE (text.contains ("knownPlugins")) << text;
}

INSTANTIATE_TEST_SUITE_P (Signals, ProgramSignalTest,
                          ::testing::Values (SignalCase { SIGINT, "SIGINT" }, SignalCase { SIGTERM, "SIGTERM" }),
                          [] (const auto& info) { return std::string (info.param.name); });

// A second start hands over to the running program, which takes the focus
// back from another window; the second process ends at once.
TEST_F (ProgramStartTest, SecondStartBringsTheRunningWindowToTheFrontAndEnds)
{
    auto first = startToWindow();
    const auto window = findWindow (display.displayName(), mainWindowTitle);
    ASSERT_TRUE (window.isNotEmpty());

    RunningProcess other ({ "/usr/bin/xmessage", "-name", "zqother", "-title", "zqother", "elsewhere" },
                          home.environment (display.displayName()), home.folder().getChildFile ("xmessage.txt"));
    const auto otherWindow = findWindow (display.displayName(), "zqother");
    ASSERT_TRUE (otherWindow.isNotEmpty());
    activateWindow (display.displayName(), otherWindow);
    ASSERT_EQ (xdotool ({ "getwindowfocus", "-f" }), otherWindow);

    auto second = start();
    EXPECT_EQ (second->waitForExit (60), std::optional<int> (0));
    EXPECT_TRUE (home.folder().getChildFile ("output.txt").loadFileAsString().contains ("is already running"));
    EXPECT_TRUE (home.waitForLog ("[Instance] Another start of the program - main window brought to the front"));
    // The welcome panel is modal over the main window: the framework hands
    // the focus on to it. What counts is that the focus came back from the
    // other program.
    EXPECT_TRUE (waitFor ([&] {
        const auto focused = xdotool ({ "getwindowfocus", "-f" });
        return focused == window || xdotool ({ "getwindowpid", focused }) == juce::String (first->id());
    }, 30)) << "focus: " << xdotool ({ "getwindowfocus", "-f" }) << " ("
            << xdotool ({ "getwindowname", xdotool ({ "getwindowfocus", "-f" }) }) << "), main window: " << window;

    // The welcome choice the first run put up is still above its main
    // window, not buried by it.
    const auto panel = findWindow (display.displayName(), welcomeTitle, 10);
    EXPECT_TRUE (panel.isNotEmpty());
    EXPECT_TRUE (stackedAbove (display.displayName(), panel, window)) << "the main window buried the welcome panel";

    // Only the first run wrote the start of a run into the shared log.
    EXPECT_EQ (home.logText().indexOf ("--- initialise() entered ---"),
               home.logText().lastIndexOf ("--- initialise() entered ---"));
    first->signal (SIGTERM);
    EXPECT_EQ (first->waitForExit (120), std::optional<int> (0));
}

// A crash report and the session that was open then: the prompt comes up
// with the session's path, "Recover" (Return, its first button) reopens it.
TEST_F (ProgramStartTest, CrashReportOffersTheSessionAndRecoverOpensIt)
{
    const auto sessionFile = home.folder().getChildFile ("Desktop/Show/session.zqsn");
    sessionFile.getParentDirectory().createDirectory();
    ASSERT_TRUE (sessionFile.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Session><Rack/></Session>\n"));
    home.logsFolder().createDirectory();
    ASSERT_TRUE (home.logsFolder().getChildFile ("crash.log").replaceWithText ("Crashed at 1 Jan 2026 1:00:00am\n\nframe 0\n"));
    ASSERT_TRUE (home.logsFolder().getChildFile ("last-open-session.txt").replaceWithText (sessionFile.getFullPathName()));

    auto program = start();
    const auto prompt = findWindow (display.displayName(), "Recover previous session?");
    ASSERT_TRUE (prompt.isNotEmpty()) << home.logText();
    EXPECT_FALSE (home.logsFolder().getChildFile ("crash.log").exists());
    EXPECT_TRUE (home.logText().contains ("Crash-recovery candidate: " + sessionFile.getFullPathName()));

    const auto opened = "Session opened: " + sessionFile.getFullPathName();
    EXPECT_TRUE (pressReturnUntil (display.displayName(), prompt, [&] { return home.logText().contains (opened); }))
        << home.logText();
    EXPECT_TRUE (findWindow (display.displayName(), welcomeTitle, 3).isEmpty()) << "a session is open: no welcome panel";

    program->signal (SIGTERM);
    EXPECT_EQ (program->waitForExit (120), std::optional<int> (0));
}

// A run killed with SIGKILL while a session was open (no shutdown, no crash
// report), a save of it cut short: the next start removes the unfinished
// file and offers the session as after a crash, above the main window,
// which a click leaves it above. A run that ends in order is not told of.
TEST_F (ProgramStartTest, ARunKilledWithSigkillIsToldOfAtTheNextStart)
{
    const auto sessionFile = home.folder().getChildFile ("Desktop/Show/session.zqsn");
    sessionFile.getParentDirectory().createDirectory();
    ASSERT_TRUE (sessionFile.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Session><Rack/></Session>\n"));
    const auto opened = "Session opened: " + sessionFile.getFullPathName();
    const auto marker = home.logsFolder().getChildFile ("startup-marker.txt");
    const auto outputFolder = juce::File (test::buildTree::toolsFolder).getParentDirectory().getChildFile ("test-output")
                                  .getChildFile ("ProgramStart");
    outputFolder.createDirectory();

    // The first run opens the session: a crash of a run before it left a
    // report, and Return takes the offer. Then it is killed.
    home.logsFolder().createDirectory();
    ASSERT_TRUE (home.logsFolder().getChildFile ("crash.log").replaceWithText ("Crashed at 1 Jan 2026 1:00:00am\n"));
    ASSERT_TRUE (home.logsFolder().getChildFile ("last-open-session.txt").replaceWithText (sessionFile.getFullPathName()));
    {
        auto program = start();
        const auto prompt = findWindow (display.displayName(), "Recover previous session?");
        ASSERT_TRUE (prompt.isNotEmpty()) << home.logText();
        ASSERT_TRUE (pressReturnUntil (display.displayName(), prompt, [&] { return home.logText().contains (opened); }))
            << home.logText();
        program->signal (SIGKILL);
        EXPECT_EQ (program->waitForExit (60), std::nullopt) << "ended by the signal";
        EXPECT_FALSE (program->isRunning());
    }
    EXPECT_FALSE (marker.loadFileAsString().contains ("ended in order")) << marker.loadFileAsString();

    // What a save the kill cut short leaves beside the session file.
    const auto unfinished = sessionFile.getSiblingFile (".session.zqsn.tmp");
    ASSERT_TRUE (unfinished.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Session><Rack><Chan"));

    {
        auto program = start();
        const auto prompt = findWindow (display.displayName(), "Recover previous session?");
        ASSERT_TRUE (prompt.isNotEmpty()) << home.logText();
        const auto log = home.logText();
        const auto secondRun = log.substring (log.indexOf (opened));
        EXPECT_TRUE (secondRun.contains ("Previous run did not end in order: initialise() reached at ")) << log;
        EXPECT_FALSE (secondRun.contains ("Previous run ended with a crash")) << log;
        EXPECT_TRUE (secondRun.contains ("Crash-recovery candidate: " + sessionFile.getFullPathName())) << log;
        EXPECT_FALSE (unfinished.exists());
        EXPECT_TRUE (secondRun.contains ("[SessionBackup] removed the unfinished file .session.zqsn.tmp that an "
                                         "interrupted save left beside " + sessionFile.getFullPathName())) << log;

        // The question belongs to the main window: a click on the rack
        // leaves it above the window, where the engineer answers it.
        const auto window = findWindow (display.displayName(), mainWindowTitle);
        ASSERT_TRUE (window.isNotEmpty());
        const auto rack = clientArea (display.displayName(), window);
        xdotool ({ "mousemove", "--sync", juce::String (rack.getX() + 200), juce::String (rack.getBottom() - 200) });
        xdotool ({ "click", "1" });
        std::this_thread::sleep_for (std::chrono::seconds (1));
        EXPECT_EQ (findWindow (display.displayName(), "Recover previous session?", 5), prompt);
        EXPECT_TRUE (stackedAbove (display.displayName(), prompt, window)) << "the main window buried the question";
        saveScreen (display.displayName(), outputFolder.getChildFile ("recover-after-sigkill.png"));

        // The second opening is written at or after where the log ended.
        EXPECT_TRUE (pressReturnUntil (display.displayName(), prompt, [&] { return home.logText().lastIndexOf (opened) >= log.length(); }))
            << home.logText();
        program->signal (SIGTERM);
        EXPECT_EQ (program->waitForExit (120), std::optional<int> (0));
    }
    EXPECT_TRUE (marker.loadFileAsString().contains (" - ended in order at ")) << marker.loadFileAsString();

    // The session was open when that run ended, in order: nothing to tell.
    {
        const auto before = home.logText().length();
        auto program = start();
        EXPECT_TRUE (findWindow (display.displayName(), welcomeTitle).isNotEmpty()) << home.logText();
        EXPECT_TRUE (findWindow (display.displayName(), "Recover previous session?", 2).isEmpty());
        EXPECT_FALSE (home.logText().substring (before).contains ("Previous run did not end in order"));
        program->signal (SIGTERM);
        EXPECT_EQ (program->waitForExit (120), std::optional<int> (0));
    }
}

// "Recover" on a session that no longer opens (damaged since) says why on
// screen, and the welcome panel follows once that is read, where the
// engineer chooses again.
TEST_F (ProgramStartTest, ARecoveredSessionThatWillNotOpenSaysWhyAndTheWelcomePanelFollows)
{
    const auto sessionFile = home.folder().getChildFile ("Desktop/Show/session.zqsn");
    sessionFile.getParentDirectory().createDirectory();
    ASSERT_TRUE (sessionFile.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Session><Rack><Chan"));
    home.logsFolder().createDirectory();
    ASSERT_TRUE (home.logsFolder().getChildFile ("crash.log").replaceWithText ("Crashed at 1 Jan 2026 1:00:00am\n"));
    ASSERT_TRUE (home.logsFolder().getChildFile ("last-open-session.txt").replaceWithText (sessionFile.getFullPathName()));

    auto program = start();
    const auto prompt = findWindow (display.displayName(), "Recover previous session?");
    ASSERT_TRUE (prompt.isNotEmpty()) << home.logText();
    juce::String failure;
    EXPECT_TRUE (pressReturnUntil (display.displayName(), prompt, [&]
    {
        failure = findWindow (display.displayName(), "^Could not open session$", 0);
        return failure.isNotEmpty();
    })) << home.logText();
    ASSERT_TRUE (failure.isNotEmpty());
    EXPECT_TRUE (home.logText().contains ("SessionManager: failed to parse XML from " + sessionFile.getFullPathName()));
    EXPECT_TRUE (findWindow (display.displayName(), welcomeTitle, 1).isEmpty()) << "the panel came before the answer";

    const auto screenshot = juce::File (test::buildTree::toolsFolder).getChildFile ("../test-output/ProgramStartTest/recovered-session-will-not-open.png");
    screenshot.getParentDirectory().createDirectory();
    ASSERT_FALSE (waitUntilStill (display.displayName(), failure).isEmpty());
    saveScreen (display.displayName(), screenshot);
    std::cout << "screenshot: " << screenshot.getFullPathName() << std::endl;

    EXPECT_TRUE (pressReturnUntil (display.displayName(), failure, [&]
    {
        return findWindow (display.displayName(), welcomeTitle, 0).isNotEmpty();
    })) << "no welcome panel after the failure was read\n" << home.logText();

    program->signal (SIGTERM);
    EXPECT_EQ (program->waitForExit (120), std::optional<int> (0));
}

// With no session open the welcome panel follows start-up: at once on a
// fresh start, after "Discard" when a crash left a session behind. It stays
// up while the main window is moved.
TEST_F (ProgramStartTest, WelcomePanelFollowsStartUpAndOutlivesAMoveOfTheMainWindow)
{
    const struct
    {
        const char* name;
        bool afterCrash;
    } table[] = { { "fresh start", false }, { "crash prompt discarded", true } };

    for (const auto& row : table)
    {
        SCOPED_TRACE (row.name);
        ProgramHome runHome;
        if (row.afterCrash)
        {
            const auto sessionFile = runHome.folder().getChildFile ("Desktop/Show/session.zqsn");
            sessionFile.getParentDirectory().createDirectory();
            ASSERT_TRUE (sessionFile.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Session><Rack/></Session>\n"));
            runHome.logsFolder().createDirectory();
            ASSERT_TRUE (runHome.logsFolder().getChildFile ("crash.log").replaceWithText ("Crashed at 1 Jan 2026 1:00:00am\n"));
            ASSERT_TRUE (runHome.logsFolder().getChildFile ("last-open-session.txt").replaceWithText (sessionFile.getFullPathName()));
        }

        auto program = start (programFile(), &runHome);
        if (row.afterCrash)
        {
            const auto prompt = findWindow (display.displayName(), "Recover previous session?");
            ASSERT_TRUE (prompt.isNotEmpty()) << runHome.logText();
            EXPECT_TRUE (findWindow (display.displayName(), welcomeTitle, 2).isEmpty()) << "not before the answer";
            // Escape answers the second button, "Discard".
            waitFor ([&]
            {
                activateWindow (display.displayName(), prompt);
                xdotool ({ "key", "Escape" });
                return findWindow (display.displayName(), welcomeTitle, 5).isNotEmpty();
            }, 120);
        }

        const auto panel = findWindow (display.displayName(), welcomeTitle);
        ASSERT_TRUE (panel.isNotEmpty()) << runHome.logText();
        const auto window = findWindow (display.displayName(), mainWindowTitle);
        ASSERT_TRUE (window.isNotEmpty());
        // Not `windowmove --sync`: it waits with no end when the move does
        // not take, as when it arrives while the program still places its
        // window. The window comes to rest first, and the move is waited
        // for with a deadline.
        const auto before = waitUntilStill (display.displayName(), window);
        const auto target = before.getPosition() == juce::Point<int> (20, 20) ? juce::Point<int> (60, 60)
                                                                              : juce::Point<int> (20, 20);
        xdotool ({ "windowmove", window, juce::String (target.x), juce::String (target.y) });
        EXPECT_TRUE (waitFor ([&]
        {
            return clientArea (display.displayName(), window).getPosition() != before.getPosition();
        }, 30)) << "the main window did not move";
        std::this_thread::sleep_for (std::chrono::seconds (2));
        EXPECT_EQ (findWindow (display.displayName(), welcomeTitle, 5), panel);

        if (const char* keep = std::getenv ("ZQ_SCREENSHOT_DIR"))
            saveScreen (display.displayName(), juce::File (keep).getChildFile ("welcome-panel.png"));

        program->signal (SIGTERM);
        EXPECT_EQ (program->waitForExit (120), std::optional<int> (0));
    }
}

// A stored window position the framework cannot read leaves the window in
// the middle of the screen instead of where it happened to be created.
TEST_F (ProgramStartTest, MalformedStoredWindowPositionCentresTheWindow)
{
    home.settingsFile().getParentDirectory().createDirectory();
    juce::PropertiesFile::Options options;
    juce::PropertiesFile seeded (home.settingsFile(), options);
    seeded.setValue ("mainWindowBounds", "12 34 oops");
    ASSERT_TRUE (seeded.save());

    auto program = startToWindow();
    const auto window = findWindow (display.displayName(), mainWindowTitle);
    ASSERT_TRUE (window.isNotEmpty());
    juce::Rectangle<int> area;
    waitFor ([&]
    {
        area = clientArea (display.displayName(), window);
        // Under a window manager, once it has framed the window.
        return ! area.isEmpty() && std::abs (area.getX() - (1920 - area.getWidth()) / 2) <= 2
               && std::abs (area.getY() - (1080 - area.getHeight()) / 2) <= 2;
    }, 30);
    EXPECT_NEAR (area.getX(), (1920 - area.getWidth()) / 2, 2) << area.toString();
    EXPECT_NEAR (area.getY(), (1080 - area.getHeight()) / 2, 2) << area.toString();
    EXPECT_TRUE (home.logText().contains ("[MainWindow] Stored window position '12 34 oops' is unusable - window centred"));

    program->signal (SIGTERM);
    EXPECT_EQ (program->waitForExit (120), std::optional<int> (0));
}

// The built-in plug-in folder beside the program is scanned and registered on
// the first start. The program is copied so that its folder can hold one.
TEST_F (ProgramStartTest, FirstStartRegistersTheBuiltInPlugins)
{
    const auto installation = home.folder().getChildFile ("install");
    const auto copy = installation.getChildFile ("ZQCorvane");
    ASSERT_TRUE (installation.createDirectory());
    ASSERT_TRUE (programFile().copyFileTo (copy));
    chmod (copy.getFullPathName().toRawUTF8(), 0755);
    const auto bundle = testPluginBundle ("ZQ Test Gain");
    ASSERT_TRUE (bundle.copyDirectoryTo (installation.getChildFile ("Plugins").getChildFile (bundle.getFileName())));

    auto program = start (copy);
    EXPECT_TRUE (home.waitForLog ("Built-in scan done: 1 new built-in plugin(s) added.", 180))
        << "(the built-in scan must run after the plug-in formats exist)\n" << home.logText();

    program->signal (SIGTERM);
    EXPECT_EQ (program->waitForExit (120), std::optional<int> (0));
    EXPECT_TRUE (home.settingsFile().loadFileAsString().contains ("builtInFolderFingerprint"));
}

class DamagedSettingsStartTest : public ProgramStartTest, public ::testing::WithParamInterface<StoredFileDamage::Kind>
{
};

// A damaged settings file (one whose DOCTYPE names a named pipe would hang
// the start-up on the store's first read, deep nesting would overflow the
// parser's stack) is set aside whole and the program starts with default
// settings.
TEST_P (DamagedSettingsStartTest, TheFileIsSetAsideWholeAndTheProgramStarts)
{
    const auto pipe = home.folder().getChildFile ("pipe");
    ASSERT_EQ (mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
    const auto settingsFile = home.settingsFile();
    ASSERT_TRUE (settingsFile.getParentDirectory().createDirectory());
    const juce::String header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    const juce::String sound = header + "\n<PROPERTIES>\n  <VALUE name=\"mainWindowBounds\" val=\"0 0 900 700\"/>\n</PROPERTIES>\n";

    ASSERT_TRUE (StoredFileDamage::place (GetParam(), settingsFile, sound, "PROPERTIES", pipe));
    juce::MemoryBlock written;
    if (settingsFile.existsAsFile() && ! settingsFile.isDirectory() && GetParam() != StoredFileDamage::pipeInPlace)
        settingsFile.loadFileAsData (written);
    struct stat before {};
    ASSERT_EQ (lstat (settingsFile.getFullPathName().toRawUTF8(), &before), 0);

    auto program = startToWindow();
    const auto aside = settingsFile.getSiblingFile (settingsFile.getFileName() + ".refused1");
    struct stat after {};
    ASSERT_EQ (lstat (aside.getFullPathName().toRawUTF8(), &after), 0) << "not kept aside\n" << home.logText();
    EXPECT_EQ (after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    EXPECT_EQ (after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ (after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    if (written.getSize() > 0)
    {
        juce::MemoryBlock kept;
        aside.loadFileAsData (kept);
        EXPECT_TRUE (kept == written) << "kept as it was";
    }
    EXPECT_TRUE (home.logText().contains ("the program starts with default settings")) << home.logText();

    program->signal (SIGTERM);
    EXPECT_EQ (program->waitForExit (120), std::optional<int> (0));
    EXPECT_TRUE (settingsFile.loadFileAsString().contains ("mainWindowBounds"));
}

INSTANTIATE_TEST_SUITE_P (Damage, DamagedSettingsStartTest, ::testing::ValuesIn (StoredFileDamage::all()));

// A damaged settings file that cannot be moved aside (its folder refuses
// changes, as after a read-only remount) is never read: the program starts on
// default settings, says where the file is, and writes nothing over it, at
// start nor at its end.
TEST_F (ProgramStartTest, AnUnsafeSettingsFileThatCannotBeMovedIsLeftUnreadAndTheUserIsTold)
{
    const auto pipe = home.folder().getChildFile ("pipe");
    ASSERT_EQ (mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
    const auto settingsFile = home.settingsFile();
    const auto folder = settingsFile.getParentDirectory();
    ASSERT_TRUE (folder.createDirectory());
    // Its DOCTYPE names a named pipe: a store that read it would hang there.
    const juce::String sound = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n"
                               "  <VALUE name=\"mainWindowBounds\" val=\"0 0 900 700\"/>\n</PROPERTIES>\n";
    ASSERT_TRUE (StoredFileDamage::place (StoredFileDamage::externalEntityNamingPipe, settingsFile, sound, "PROPERTIES", pipe));
    juce::MemoryBlock written;
    ASSERT_TRUE (settingsFile.loadFileAsData (written));
    struct stat before {};
    ASSERT_EQ (stat (settingsFile.getFullPathName().toRawUTF8(), &before), 0);

    const ReadOnlyFolder lock (folder);
    std::cout << "the settings folder is made read-only by " << lock.means() << std::endl;
    auto program = std::make_unique<RunningProcess> (lock.commandFor ({ programFile().getFullPathName().toStdString() }),
                                                     home.environment (display.displayName()),
                                                     home.folder().getChildFile ("output.txt"));
    ASSERT_TRUE (home.waitForLog ("MainWindow constructed OK"))
        << home.logText() << "\n" << home.folder().getChildFile ("output.txt").loadFileAsString();
    EXPECT_TRUE (home.logText().contains ("[StoredXml] settings file " + settingsFile.getFullPathName() + ": not read - "))
        << home.logText();
    EXPECT_TRUE (home.logText().contains ("it could not be moved aside")) << home.logText();

    const auto window = findWindow (display.displayName(), mainWindowTitle);
    ASSERT_TRUE (window.isNotEmpty()) << home.logText();
    ASSERT_TRUE (waitFor ([&] { return noticeIsUp (display.displayName(), window); }, 60))
        << "no notice\n" << home.logText();
    const auto screenshot = juce::File (test::buildTree::toolsFolder).getChildFile ("../test-output/ProgramStartTest/settings-not-read.png");
    screenshot.getParentDirectory().createDirectory();
    saveScreen (display.displayName(), screenshot);
    std::cout << "screenshot: " << screenshot.getFullPathName() << std::endl;

    // The notice, on the main window below the welcome panel, closes with
    // its OK while the panel is up, and the panel's first choice then
    // answers.
    const auto panel = findWindow (display.displayName(), welcomeTitle);
    ASSERT_TRUE (panel.isNotEmpty()) << home.logText();
    ASSERT_FALSE (waitUntilStill (display.displayName(), panel).isEmpty());
    EXPECT_TRUE (closeNotices (display.displayName(), window)) << "the notice stayed after a click on its OK";
    clickInWindow (display.displayName(), panel, { welcomePanelLayout::width / 2, welcomePanelLayout::choiceCentreY (0) },
                   [] { return false; });
    EXPECT_TRUE (findWindow (display.displayName(), "^New session$", 30).isNotEmpty())
        << "the panel's choice did not answer the click\n" << home.logText();

    program->signal (SIGTERM);
    EXPECT_EQ (program->waitForExit (120), std::optional<int> (0));

    juce::MemoryBlock after;
    ASSERT_TRUE (settingsFile.loadFileAsData (after));
    EXPECT_TRUE (after == written) << "the file changed";
    struct stat afterStat {};
    ASSERT_EQ (stat (settingsFile.getFullPathName().toRawUTF8(), &afterStat), 0);
    EXPECT_EQ (afterStat.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ (afterStat.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1) << "something was written beside it";
}

// A damaged settings file is set aside at start, as usual: the program
// starts on defaults, so without a word the plug-in list and the MIDI map
// would just be gone. A notice names the file kept, and leaves the welcome
// panel working.
TEST_F (ProgramStartTest, ASettingsFileSetAsideAtStartIsToldInANotice)
{
    const auto settingsFile = home.settingsFile();
    ASSERT_TRUE (settingsFile.getParentDirectory().createDirectory());
    ASSERT_TRUE (settingsFile.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                                               "  <VALUE name=\"knownPlugins\" val=\"&lt;KNOWNPLUGINS"));
    const auto kept = settingsFile.getSiblingFile (settingsFile.getFileName() + ".refused1");

    auto program = startToWindow();
    EXPECT_TRUE (home.logText().contains ("kept as " + kept.getFullPathName())) << home.logText();
    EXPECT_TRUE (kept.existsAsFile());

    const auto window = findWindow (display.displayName(), mainWindowTitle);
    ASSERT_TRUE (window.isNotEmpty()) << home.logText();
    ASSERT_TRUE (waitFor ([&] { return noticeIsUp (display.displayName(), window); }, 60))
        << "no notice\n" << home.logText();
    const auto screenshot = juce::File (test::buildTree::toolsFolder).getChildFile ("../test-output/ProgramStartTest/settings-set-aside.png");
    screenshot.getParentDirectory().createDirectory();
    saveScreen (display.displayName(), screenshot);
    std::cout << "screenshot: " << screenshot.getFullPathName() << std::endl;

    // The notice goes with its OK while the welcome panel is up, and the
    // panel's first choice then answers.
    const auto panel = findWindow (display.displayName(), welcomeTitle);
    ASSERT_TRUE (panel.isNotEmpty()) << home.logText();
    ASSERT_FALSE (waitUntilStill (display.displayName(), panel).isEmpty());
    EXPECT_TRUE (closeNotices (display.displayName(), window)) << "the notice stayed after a click on its OK";
    clickInWindow (display.displayName(), panel, { welcomePanelLayout::width / 2, welcomePanelLayout::choiceCentreY (0) },
                   [] { return false; });
    EXPECT_TRUE (findWindow (display.displayName(), "^New session$", 30).isNotEmpty())
        << "the panel's choice did not answer the click\n" << home.logText();

    program->signal (SIGTERM);
    EXPECT_EQ (program->waitForExit (120), std::optional<int> (0));
}

// Waits until a file in the watched folder was opened for reading and closed.
class FileReadWait
{
public:
    explicit FileReadWait (const juce::File& file) : name (file.getFileName())
    {
        fd = inotify_init1 (IN_NONBLOCK);
        inotify_add_watch (fd, file.getParentDirectory().getFullPathName().toRawUTF8(), IN_CLOSE_NOWRITE);
    }
    ~FileReadWait() { close (fd); }

    bool wait (double seconds)
    {
        return waitFor ([this]
        {
            alignas (inotify_event) char buffer[4096];
            for (ssize_t bytes; (bytes = read (fd, buffer, sizeof (buffer))) > 0;)
                for (ssize_t offset = 0; offset < bytes;)
                {
                    const auto* event = reinterpret_cast<const inotify_event*> (buffer + offset);
                    seen = seen || (event->len > 0 && name == event->name);
                    offset += (ssize_t) (sizeof (inotify_event) + event->len);
                }
            return seen;
        }, seconds);
    }

private:
    juce::String name;
    int fd = -1;
    bool seen = false;
};

// The file-cache warm-up reads My list's files on a thread of its own, which
// the quit waits for: a named pipe where a plug-in's file should be is
// passed over, and the quit ends as it does without one.
TEST_F (ProgramStartTest, QuitWithANamedPipeInTheCatalogueEndsAsUsual)
{
    const auto plugins = home.folder().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());
    const auto pipe = plugins.getChildFile ("Pipe.vst3");
    ASSERT_EQ (mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
    const auto after = plugins.getChildFile ("After.vst3");
    ASSERT_TRUE (after.replaceWithText ("a plug-in's bytes"));

    // My list, as the catalogue keeps it: the pipe first, a file after it.
    juce::XmlElement known ("KNOWNPLUGINS");
    for (const auto& file : { pipe, after })
    {
        juce::PluginDescription d;
        d.pluginFormatName = "VST3";
        d.name = file.getFileNameWithoutExtension();
        d.manufacturerName = "Maker";
        d.fileOrIdentifier = file.getFullPathName();
        d.uniqueId = d.name.hashCode();
        known.addChildElement (d.createXml().release());
    }
    home.settingsFile().getParentDirectory().createDirectory();
    {
        juce::PropertiesFile seeded (home.settingsFile(), juce::PropertiesFile::Options());
        seeded.setValue ("knownPlugins", &known);
        ASSERT_TRUE (seeded.save());
    }

    FileReadWait afterRead (after);
    auto program = startToWindow();
    // Past the pipe: the file after it has been read.
    ASSERT_TRUE (afterRead.wait (60)) << "the warm-up did not get past the named pipe\n" << home.logText();
    // Nobody waits on the pipe: a writer that does not wait finds no reader.
    const int writer = ::open (pipe.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);
    EXPECT_LT (writer, 0) << "the warm-up opened the named pipe";
    if (writer >= 0)
        ::close (writer); // lets it go, so that the program can end

    const auto quitStart = std::chrono::steady_clock::now();
    program->signal (SIGTERM);
    EXPECT_EQ (program->waitForExit (120), std::optional<int> (0));
    std::cout << "quit took " << std::chrono::duration<double> (std::chrono::steady_clock::now() - quitStart).count()
              << " s" << std::endl;
    EXPECT_TRUE (home.logText().contains ("ZQCorvane shutting down"));
}

struct FailureCase
{
    const char* part;
    const char* logLine;
};

class StartFailureTest : public ProgramStartTest, public ::testing::WithParamInterface<FailureCase>
{
};

// An engine or a main window that cannot be built is said in an alert, and
// the program ends when the alert is dismissed instead of running on with no
// window and no way to close it.
TEST_P (StartFailureTest, FailureIsShownAndTheProgramEndsWhenDismissed)
{
    const auto probe = juce::File (test::buildTree::toolsFolder).getChildFile ("zq_start_failure_probe");
    auto program = std::make_unique<RunningProcess> (
        std::vector<std::string> { probe.getFullPathName().toStdString(), GetParam().part },
        home.environment (display.displayName()), home.folder().getChildFile ("output.txt"));

    const auto alert = findWindow (display.displayName(), "start-up failed");
    ASSERT_TRUE (alert.isNotEmpty()) << home.logText();
    EXPECT_TRUE (home.logText().contains (GetParam().logLine)) << home.logText();
    EXPECT_TRUE (program->isRunning());

    pressReturnUntil (display.displayName(), alert, [&] { return ! program->isRunning(); });
    EXPECT_EQ (program->waitForExit (120), std::optional<int> (1));
    EXPECT_TRUE (home.logText().contains ("ZQCorvane shutting down"));
}

INSTANTIATE_TEST_SUITE_P (Parts, StartFailureTest,
                          ::testing::Values (FailureCase { "engine", "AudioEngine FAILED: probe: no audio device for you" },
                                             FailureCase { "window", "MainWindow FAILED: probe: no window for you" }),
                          [] (const auto& info) { return std::string (info.param.part); });
} // namespace
} // namespace zq::test
