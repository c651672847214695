// Keys that come in bursts on the real program in Live Mode, under a window
// manager, heard through a private JACK server. Tab and Return arriving
// together (a quick hand, or a busy message thread that reads both in one
// go) once switched Bypass All on: Tab gave the keyboard to the first
// switch of the toolbar, and Return clicked it before the keys were taken
// back. Every channel played dry, and the log said nothing.

#include "ProgramTestSupport.h"

#include "harness/BuildTree.h"
#include "harness/JackServer.h"
#include "harness/JackTestClient.h"
#include "harness/PrivateSharedMemoryFolder.h"

#include <cmath>

namespace zq::test
{
namespace
{
// Window-relative positions, from the layouts of the welcome panel, the
// toolbar and a column.
namespace burstLayout
{
using namespace rackLayout;
constexpr juce::Point<int> continueWithoutSession { welcomePanelLayout::width / 2, welcomePanelLayout::choiceCentreY (2) };
// The first slot of the first column, in its upper part, where a click
// opens the picker: below the column's controls (margin 4, colour tag 6,
// title 22, name 28, buttons 30, two pickers with meters 36 each, latency
// 28, inserts 22, each followed by a gap of 3).
constexpr juce::Point<int> firstSlot { rackLeft + columnLeft + columnWidth / 2,
                                       rackTop + columnTop + 4 + 6 + 22 + 3 + 28 + 3 + 30 + 3 + 36 + 3 + 36 + 3 + 28
                                           + 3 + 22 + 3 + 20 };
// The mode switch right of the title; the global switches from x 607, 90
// wide and 6 apart, Bypass All first; a point of each in its own colour,
// clear of its text.
constexpr juce::Point<int> modeButton { 8 + 149 + 4 + 46, 24 };
constexpr juce::Point<int> bypassAllSwitch { 607 + 45, 24 };
constexpr juce::Point<int> muteAllSwitch { 607 + 90 + 6 + 10, 24 };
// A place in the rack right of one channel's column and the add panel,
// where the pointer lights up nothing.
constexpr juce::Point<int> emptyRackPlace { 900, 400 };
} // namespace burstLayout

class KeyBurstsInLiveMode : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (display.isRunning()) << "no private X server could be started";
        outputFolder = juce::File (test::buildTree::toolsFolder).getParentDirectory().getChildFile ("test-output")
                           .getChildFile ("KeyBurstsInLiveMode");
        outputFolder.deleteRecursively();
        outputFolder.createDirectory();

        // The kit's gain beside the program, as an installation brings its
        // own plug-ins.
        ASSERT_TRUE (home.folder().getChildFile ("install").createDirectory());
        ASSERT_TRUE (programFile().copyFileTo (program));
        chmod (program.getFullPathName().toRawUTF8(), 0755);
        const auto bundle = testPluginBundle (gainPlugin);
        ASSERT_TRUE (bundle.copyDirectoryTo (home.folder().getChildFile ("install/Plugins").getChildFile (bundle.getFileName())));
    }

    void TearDown() override
    {
        if (HasFailure())
        {
            saveScreen (display.displayName(), outputFolder.getChildFile ("at-failure.png"));
            outputFolder.getChildFile ("program-log.txt").replaceWithText (home.logText());
        }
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

    bool windowGone (const juce::String& title) { return findWindow (display.displayName(), title, 0).isEmpty(); }

    // A loaded machine drops blocks on the private server, and the program
    // says so in a notice below the rack, which takes room from the slots:
    // it is closed before a click.
    bool closeNoticesIfUp()
    {
        const auto main = findWindow (display.displayName(), mainWindowTitle, 0);
        return main.isNotEmpty() && noticeIsUp (display.displayName(), main) && closeNotices (display.displayName(), main);
    }

    // A click given again until its effect shows: a busy program may miss one.
    bool clickUntil (const juce::String& target, juce::Point<int> where, const std::function<bool()>& landed,
                     double secondsPerClick = 5)
    {
        return waitFor ([&] {
            clickInWindow (display.displayName(), target, where, [this] { return closeNoticesIfUp(); });
            return waitFor (landed, secondsPerClick);
        }, 60);
    }

    // The picker of the first slot, the gain's name typed into its search
    // field and its first match loaded with Return; keys that came before
    // the field had the focus are typed again.
    bool loadGainIntoTheFirstSlot()
    {
        juce::String picker;
        clickUntil (window, burstLayout::firstSlot, [&] {
            picker = findWindow (display.displayName(), "^Load into slot 1 - ", 0);
            return picker.isNotEmpty();
        }, 15);
        for (int attempt = 0; attempt < 3 && picker.isNotEmpty(); ++attempt)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (300));
            activateWindow (display.displayName(), picker);
            xdotool ({ "key", "ctrl+a" });
            xdotool ({ "type", "--delay", "40", gainPlugin });
            xdotool ({ "key", "Return" });
            if (waitFor ([&] { return windowGone ("^Load into slot "); }, 15))
                return true;
        }
        return false;
    }

    // The peak the first output gives back while impulses of 0.8 play into
    // the first input, listened to again a few times before the answer is
    // silence (a rack that got its device back after a late block has new
    // ports).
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

    // Whether a toolbar switch shows itself on (its own colour, not the grey
    // of a switch that is off), looked at with the pointer away from it.
    bool switchLooksOn (juce::Point<int> where, const std::function<bool (juce::Colour)>& isOnColour)
    {
        const auto area = clientArea (display.displayName(), window);
        xdotool ({ "mousemove", "--sync", juce::String (area.getX() + burstLayout::emptyRackPlace.x),
                   juce::String (area.getY() + burstLayout::emptyRackPlace.y) });
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        const auto look = pixelOf (display.displayName(), window, where);
        return look.length() == 7 && isOnColour (juce::Colour::fromString ("ff" + look.substring (1)));
    }
    bool bypassAllLooksOn()
    {
        return switchLooksOn (burstLayout::bypassAllSwitch, [] (juce::Colour c) {
            return c.getRed() > 160 && c.getGreen() > 90 && c.getGreen() < 170 && c.getBlue() < 80; // orange
        });
    }
    bool muteAllLooksOn()
    {
        return switchLooksOn (burstLayout::muteAllSwitch, [] (juce::Colour c) {
            return c.getRed() > 160 && c.getGreen() < 100 && c.getBlue() < 100; // red
        });
    }

    PrivateDisplay display;
    JackServer jack { 48000, 256, 8 };
    // Bounded well below the time the machine-wide JACK lock may be held.
    RunDeadline deadline { PrivateSharedMemoryFolder::isPrivate() ? JackServer::lockHoldSeconds()
                                                                  : JackServer::lockHoldSeconds() - 60 };
    ProgramHome home;
    juce::File program = home.folder().getChildFile ("install/ZQCorvane");
    juce::File outputFolder;
    std::unique_ptr<RunningProcess> running;
    juce::String window;
};

// A channel through the kit's gain, which halves the signal, in Live Mode;
// then ten bursts of Tab and Return with no pause between the keys.
TEST_F (KeyBurstsInLiveMode, TabAndReturnTogetherChangeNothing)
{
    running = start();
    ASSERT_TRUE (home.waitForLog ("Built-in scan done: 1 new built-in plugin(s) added.", 180)) << home.logText();

    // The panel may still follow the main window being placed: it is
    // clicked once it has come to rest.
    const auto panel = findWindow (display.displayName(), welcomeTitle);
    ASSERT_TRUE (panel.isNotEmpty()) << home.logText();
    waitUntilStill (display.displayName(), panel);
    ASSERT_TRUE (clickUntil (panel, burstLayout::continueWithoutSession, [&] { return windowGone (welcomeTitle); }));
    window = findWindow (display.displayName(), mainWindowTitle);
    ASSERT_TRUE (window.isNotEmpty());

    // One mono channel: the add panel moves one column on.
    const auto movedPanel = rackLayout::addButton (1, false);
    const auto emptyRack = pixelOf (display.displayName(), window, movedPanel);
    ASSERT_TRUE (clickUntil (window, rackLayout::addButton (0, false), [&] {
        const auto now = pixelOf (display.displayName(), window, movedPanel);
        return now.isNotEmpty() && now != emptyRack;
    })) << home.logText();
    ASSERT_TRUE (loadGainIntoTheFirstSlot()) << home.logText();
    const float throughTheGain = 0.4f;
    ASSERT_TRUE (waitFor ([&] { return std::abs (firstOutputPeak() - throughTheGain) < 0.02f; }, 30)) << home.logText();

    juce::String question;
    ASSERT_TRUE (clickUntil (window, burstLayout::modeButton, [&] {
        question = findWindow (display.displayName(), "^Switch to Live Mode\\?$", 0);
        return question.isNotEmpty();
    })) << home.logText();
    pressReturnUntil (display.displayName(), question, [&] { return windowGone ("^Switch to Live Mode"); });
    ASSERT_TRUE (home.waitForLog ("[PerformanceMode] switched to LIVE", 30)) << home.logText();
    ASSERT_FALSE (bypassAllLooksOn());
    ASSERT_FALSE (muteAllLooksOn());

    const int logBefore = home.logText().length();
    for (int burst = 1; burst <= 10; ++burst)
    {
        activateWindow (display.displayName(), window);
        xdotool ({ "key", "--delay", "0", "Tab", "Return" });
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        // Looked at after each burst: two bursts that both clicked it would
        // leave it off again.
        EXPECT_FALSE (bypassAllLooksOn()) << "burst " << burst << " switched Bypass All on";
        EXPECT_FALSE (muteAllLooksOn()) << "burst " << burst << " switched Mute All on";
    }
    saveScreen (display.displayName(), outputFolder.getChildFile ("after-the-bursts.png"));
    const auto logSince = home.logText().substring (logBefore);
    EXPECT_FALSE (logSince.contains ("switched to CONFIG")) << logSince;
    EXPECT_NEAR (firstOutputPeak(), throughTheGain, 0.02f) << "the channel plays dry or not at all";
    EXPECT_TRUE (running->isRunning());

    running->signal (SIGTERM);
    EXPECT_EQ (running->waitForExit (120), std::optional<int> (0));
}
} // namespace
} // namespace zq::test
