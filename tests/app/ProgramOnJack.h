#pragma once

// The real program installed in a fresh home and run on a private JACK
// server and a private display under a window manager, driven only with
// real clicks and keys and judged by its log, its windows and what a JACK
// client hears through the rack: what the stage tests share.

#include "ProgramTestSupport.h"

#include "harness/BuildTree.h"
#include "harness/JackServer.h"
#include "harness/JackTestClient.h"
#include "harness/PrivateSharedMemoryFolder.h"

#include <sys/stat.h>

namespace zq::test
{
class ProgramOnJack : public ::testing::Test
{
protected:
    // physicalChannels: the private server's interface, each way.
    // lockHoldsWithPrivateShm: how many of the machine's JACK lock bounds a
    // run may take where this process has a /dev/shm of its own and keeps
    // no other test waiting; elsewhere it holds the lock and ends a minute
    // before its bound, which leaves the program and the servers time to
    // stop.
    ProgramOnJack (int physicalChannels, double lockHoldsWithPrivateShm)
        : jack (48000, 256, physicalChannels),
          deadline (PrivateSharedMemoryFolder::isPrivate() ? lockHoldsWithPrivateShm * JackServer::lockHoldSeconds()
                                                           : JackServer::lockHoldSeconds() - 60)
    {
    }

    void SetUp() override
    {
        ASSERT_TRUE (display.isRunning()) << "no private X server could be started";
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        outputFolder = juce::File (buildTree::toolsFolder).getParentDirectory().getChildFile ("test-output")
                           .getChildFile (test->test_suite_name())
                           .getChildFile (test->name());
        outputFolder.deleteRecursively();
        outputFolder.createDirectory();
        ASSERT_TRUE (program.getParentDirectory().createDirectory());
        ASSERT_TRUE (programFile().copyFileTo (program));
        chmod (program.getFullPathName().toRawUTF8(), 0755);
    }

    // The screen and the program's log go beside the screenshots of a
    // failed run: the home it was written in is gone when the test ends.
    void TearDown() override
    {
        if (HasFailure())
        {
            saveScreen (display.displayName(), outputFolder.getChildFile ("at-failure.png"));
            outputFolder.getChildFile ("program-log.txt").replaceWithText (home.logText());
        }
    }

    // The kit plug-in of that name in the program's built-in folder, as an
    // installation brings its own plug-ins.
    juce::File installedKit() const { return program.getSiblingFile ("Plugins"); }
    bool addToInstalledKit (const juce::String& name)
    {
        const auto bundle = testPluginBundle (name);
        return bundle.copyDirectoryTo (installedKit().getChildFile (bundle.getFileName()));
    }

    std::unique_ptr<RunningProcess> start()
    {
        auto env = home.environment (display.displayName());
        env["JACK_DEFAULT_SERVER"] = jack.name();
        return std::make_unique<RunningProcess> (std::vector<std::string> { program.getFullPathName().toStdString() },
                                                 env, home.folder().getChildFile ("output.txt"));
    }

    // The program started, up to its main window.
    void startUntilTheMainWindow()
    {
        running = start();
        ASSERT_TRUE (home.waitForLog ("MainWindow constructed OK")) << home.logText();
    }

    // Ended as a service manager ends it: it ends in order, by itself.
    void endWithSigterm()
    {
        running->signal (SIGTERM);
        EXPECT_EQ (running->waitForExit (120), std::optional<int> (0)) << home.logText();
    }

    //==========================================================================
    // Input, as a user gives it.

    juce::String xdotool (const juce::StringArray& args)
    {
        juce::StringArray command ("xdotool");
        command.addArray (args);
        return runOnDisplay (display.displayName(), command);
    }

    // What a test closes before each click and key, telling whether it did:
    // a notice takes room from the rack's lower slots. Nothing by default.
    virtual bool closeNoticesBeforeInput() { return false; }

    void clickIn (const juce::String& target, juce::Point<int> where, int button = 1)
    {
        clickInWindow (display.displayName(), target, where, [this] { return closeNoticesBeforeInput(); }, button);
    }

    // A click whose effect is checked: a notice that came up just then and
    // took it, or a busy program that missed it, gets the click again. The
    // check must turn true soon after a click that lands, so that a slow
    // effect is not taken for a lost click.
    bool clickUntil (const juce::String& target, juce::Point<int> where, const std::function<bool()>& landed,
                     double secondsPerClick = 5)
    {
        return waitFor ([&] {
            clickIn (target, where);
            return waitFor (landed, secondsPerClick);
        }, 60);
    }

    // A click given again until a window whose title matches shows; its id,
    // or empty when none showed.
    juce::String clickUntilShown (const juce::String& target, juce::Point<int> where, const juce::String& title,
                                  double secondsPerClick = 5)
    {
        juce::String shown;
        clickUntil (target, where, [&] {
            shown = findWindow (display.displayName(), title, 0);
            return shown.isNotEmpty();
        }, secondsPerClick);
        return shown;
    }

    void key (const juce::String& target, const juce::String& keyName)
    {
        closeNoticesBeforeInput();
        activateWindow (display.displayName(), target);
        xdotool ({ "key", keyName });
    }

    // A key given again until done() holds: a window found before it could
    // take the focus misses a single key press.
    void keyUntil (const juce::String& target, const juce::String& keyName, const std::function<bool()>& done)
    {
        waitFor ([&] {
            if (done())
                return true;
            key (target, keyName);
            return waitFor (done, 5);
        }, 60);
    }

    //==========================================================================
    // What the program shows and says.

    bool windowGone (const juce::String& title) { return findWindow (display.displayName(), title, 0).isEmpty(); }

    void screenshot (const juce::String& stage)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (400)); // a repaint after the last input
        saveScreen (display.displayName(), outputFolder.getChildFile (stage + ".png"));
    }

    // The colour of one pixel of a window as it shows on the screen, as
    // "#RRGGBB"; empty when the window is gone or that pixel is off screen.
    juce::String pixelOf (const juce::String& windowId, juce::Point<int> where)
    {
        return test::pixelOf (display.displayName(), windowId, where);
    }

    bool logSince (int logBefore, const juce::String& line, double timeoutSeconds)
    {
        return waitFor ([&] { return home.logText().substring (logBefore).contains (line); }, timeoutSeconds);
    }

    // Whether a toolbar switch of the main window looks on where the pointer
    // is now: the lighter look of a switch under the pointer leaves its
    // colour its own and the grey of one that is off grey.
    bool switchLooksOn (juce::Point<int> where, const std::function<bool (juce::Colour)>& isOnColour)
    {
        const auto look = pixelOf (window, where);
        return look.length() == 7 && isOnColour (juce::Colour::fromString ("ff" + look.substring (1)));
    }
    static bool isMuteAllRed (juce::Colour c) { return c.getRed() > 160 && c.getGreen() < 100 && c.getBlue() < 100; }
    static bool isBypassAllOrange (juce::Colour c)
    {
        return c.getRed() > 160 && c.getGreen() > 90 && c.getGreen() < 170 && c.getBlue() < 80;
    }
    bool muteAllLooksOn() { return switchLooksOn (rackLayout::muteAllSwitch, isMuteAllRed); }

    // The same, looked at with the pointer away from it, on an empty place
    // of the rack.
    void pointAtAnEmptyRackPlace()
    {
        const auto area = clientArea (display.displayName(), window);
        xdotool ({ "mousemove", "--sync", juce::String (area.getX() + rackLayout::emptyRackPlace.x),
                   juce::String (area.getY() + rackLayout::emptyRackPlace.y) });
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }
    bool muteAllShowsOn()
    {
        pointAtAnEmptyRackPlace();
        return muteAllLooksOn();
    }
    bool bypassAllShowsOn()
    {
        pointAtAnEmptyRackPlace();
        return switchLooksOn (rackLayout::bypassAllSwitch, isBypassAllOrange);
    }

    //==========================================================================
    // Roads every stage test takes.

    // A click on the add panel after the given number of columns; it has
    // landed once the panel shows one column further on.
    bool addChannel (int columnsBefore, bool stereo)
    {
        const auto movedPanel = rackLayout::addButton (columnsBefore + 1, false);
        const auto emptyRack = pixelOf (window, movedPanel);
        return emptyRack.isNotEmpty() && clickUntil (window, rackLayout::addButton (columnsBefore, stereo), [&] {
            const auto now = pixelOf (window, movedPanel);
            return now.isNotEmpty() && now != emptyRack;
        });
    }

    // "Create a new session..." clicked on the welcome panel, pictured
    // first under the given name if any; the name dialog's id, or empty when
    // none came. The panel comes up while the main window is still being
    // placed and follows it: it is clicked once it has come to rest, as a
    // user's eye would wait (a click beside it, on the main window, closes
    // it), and found again by its title if it was shown anew.
    juce::String newSessionFromTheWelcomePanel (const juce::String& pictureName = {})
    {
        juce::String nameDialog;
        for (int attempt = 1; attempt <= 3 && nameDialog.isEmpty(); ++attempt)
        {
            const auto panel = findWindow (display.displayName(), welcomeTitle);
            if (panel.isEmpty())
                return {};
            if (waitUntilStill (display.displayName(), panel).isEmpty())
                continue;
            if (pictureName.isNotEmpty())
                screenshot (pictureName);
            const juce::Point<int> newSession { welcomePanelLayout::width / 2, welcomePanelLayout::choiceCentreY (0) };
            nameDialog = clickUntilShown (panel, newSession, "^New session$");
        }
        return nameDialog;
    }

    // The mode switch clicked and its question answered with Return, as
    // the log tells.
    void switchToLiveMode()
    {
        const int logBefore = home.logText().length();
        const auto question = clickUntilShown (window, rackLayout::modeButton, "^Switch to Live Mode\\?$");
        ASSERT_TRUE (question.isNotEmpty()) << home.logText();
        pressReturnUntil (display.displayName(), question, [&] { return windowGone ("^Switch to Live Mode"); });
        ASSERT_TRUE (logSince (logBefore, "[PerformanceMode] switched to LIVE", 30)) << home.logText().substring (logBefore);
    }

    // The peaks the given rack outputs give back while impulses of 0.8 play
    // into the given rack inputs (indices from 0), recorded afresh a few
    // times before an output is taken for silent: a rack that got its device
    // back after a late block on a loaded machine has new ports, and the old
    // connections went with the old ones.
    std::vector<float> peaksThroughTheRack (const std::vector<int>& rackInputs, const std::vector<int>& rackOutputs)
    {
        std::vector<float> peaks (rackOutputs.size(), 0.0f);
        std::vector<float> train ((size_t) jack.blockSize() * 64, 0.0f);
        train[0] = 0.8f;

        for (int attempt = 0; attempt < 4; ++attempt)
        {
            JackTestClient client (jack.name(), (int) rackInputs.size(), (int) rackOutputs.size(), 1.5);
            const auto ins = client.findPorts ("ZQCorvane:in_", false);
            const auto outs = client.findPorts ("ZQCorvane:out_", true);
            for (size_t i = 0; i < rackInputs.size(); ++i)
                if ((size_t) rackInputs[i] < ins.size())
                    client.connect (client.outputPort ((int) i), ins[(size_t) rackInputs[i]]);
            for (size_t i = 0; i < rackOutputs.size(); ++i)
                if ((size_t) rackOutputs[i] < outs.size())
                    client.connect (outs[(size_t) rackOutputs[i]], client.inputPort ((int) i));
            for (size_t i = 0; i < rackInputs.size(); ++i)
                client.setSignal ((int) i, train, true);

            std::this_thread::sleep_for (std::chrono::milliseconds (500));
            client.startRecording();
            client.waitForRecording (std::min (30.0, RunDeadline::secondsLeft()));
            bool allHeard = true;
            for (size_t i = 0; i < rackOutputs.size(); ++i)
            {
                peaks[i] = client.recordedPeak ((int) i);
                allHeard = allHeard && peaks[i] > 0.0f;
            }
            if (allHeard)
                break;
        }
        return peaks;
    }

    // What the first rack input gives back on the first rack output.
    float firstOutputPeak() { return peaksThroughTheRack ({ 0 }, { 0 })[0]; }

    using Stage = std::pair<const char*, std::function<void()>>;

    // A run's stages in order, on one run of the program: the first that
    // fails, or ends past the run's deadline, ends the run.
    void runStages (std::initializer_list<Stage> stages, const char* run = "run")
    {
        for (const auto& [name, stage] : stages)
        {
            stage();
            ASSERT_FALSE (HasFatalFailure()) << "stage: " << name;
            ASSERT_FALSE (deadline.passed()) << "the " << run << " passed its deadline of " << deadline.seconds()
                                             << " s in the stage: " << name;
        }
    }

    // One run of the program from its start through the stages, ended with
    // SIGTERM after them all when endItAfter (a run whose last stage quits
    // the program, or leaves it to the test's end, does not).
    void runFromStart (std::initializer_list<Stage> stages, bool endItAfter = true, const char* run = "run")
    {
        ASSERT_NO_FATAL_FAILURE (startUntilTheMainWindow());
        runStages (stages, run);
        if (endItAfter && ! HasFatalFailure())
            endWithSigterm();
    }

    PrivateDisplay display;
    JackServer jack;
    RunDeadline deadline;
    ProgramHome home;
    juce::File program = home.folder().getChildFile ("install/ZQCorvane");
    juce::File outputFolder;
    std::unique_ptr<RunningProcess> running;
    // The main window's id, once found.
    juce::String window;
};
} // namespace zq::test
