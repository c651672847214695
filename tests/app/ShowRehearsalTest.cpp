// A show rehearsal with the real program: a private X display, a private
// JACK server and a fresh home, the program driven only through its windows
// with real clicks and keys at positions taken from the layouts, and judged
// by its log, its files and what a JACK client hears through the rack.

#include "ProgramTestSupport.h"

#include "harness/JackServer.h"
#include "harness/JackTestClient.h"

#include <algorithm>
#include <cmath>
#include <sys/stat.h>

namespace zq::test
{
namespace
{
const juce::String mainWindowTitle = "^Zantoq Engineer Corvane$";
const juce::String welcomeTitle = "^Welcome to Zantoq Engineer Corvane$";
const juce::String gainPlugin = "ZQ Test Gain";

const juce::String latencyPlugin = "ZQ Test Latency";
const juce::String nanPlugin = "ZQ Test NaN";
const juce::String settingsTitle = "^Zantoq Engineer Corvane - Audio & Stability Settings$";

// The kit plug-ins the program finds beside itself on its first start.
const juce::StringArray builtInKit { gainPlugin, latencyPlugin, nanPlugin };

// Window-relative positions, from the layouts of the welcome panel, the
// toolbar, the rack's columns and a column's slots.
namespace layout
{
constexpr int welcomePanelWidth = 640;
// Top margin, title, gap, subtitle, gap, the device chooser (three rows of
// 30 with gaps of 8), gap: the first action button starts there, 56 high.
constexpr int newSessionButtonTop = 18 + 44 + 8 + 26 + 18 + (3 * 30 + 2 * 8) + 18;
constexpr int newSessionButtonCentreY = newSessionButtonTop + 28;

constexpr int toolbarHeight = 48;
constexpr int rackLeft = 4, rackTop = toolbarHeight + 4;
constexpr int columnLeft = 8, columnTop = 4, columnPitch = 156, columnWidth = 150;
constexpr int addPanelWidth = 110;

// The "+ Mono" and "+ Stereo" buttons of the add panel after n columns.
inline juce::Point<int> addButton (int columnsBefore, bool stereo)
{
    const int x = rackLeft + columnLeft + columnPitch * columnsBefore + addPanelWidth / 2;
    const int y = rackTop + columnTop + 6 + (stereo ? 32 + 4 : 0) + 16;
    return { x, y };
}

// Inside a column: margin 4, colour tag 6, title row 22, then name 28,
// buttons 30, input picker 26 + meter 10, output picker 26 + meter 10,
// latency 28, inserts 22, each followed by a gap of 3; slots of 80 below.
constexpr int firstSlotTop = 4 + 6 + 22 + 3 + 28 + 3 + 30 + 3 + 36 + 3 + 36 + 3 + 28 + 3 + 22 + 3;
constexpr int slotPitch = 80 + 3;

// A point in the upper part of a slot, where a click opens the picker or
// the editor rather than pressing one of the slot's buttons.
inline juce::Point<int> slot (int column, int slotIndex)
{
    return { rackLeft + columnLeft + columnPitch * column + columnWidth / 2,
             rackTop + columnTop + firstSlotTop + slotPitch * slotIndex + 20 };
}
// A column's BYPASS switch (left half of the row under the name) and a
// loaded slot's Bypass button (the row under its statistics).
inline juce::Point<int> channelBypass (int column)
{
    return { rackLeft + columnLeft + columnPitch * column + 4 + 35, rackTop + columnTop + 4 + 6 + 22 + 3 + 28 + 3 + 15 };
}

inline juce::Point<int> slotBypass (int column, int slotIndex)
{
    return { rackLeft + columnLeft + columnPitch * column + columnWidth / 2,
             rackTop + columnTop + firstSlotTop + slotPitch * slotIndex + 2 + 24 + 2 + 16 + 2 + 6 + 2 + 12 };
}

// The CONFIG / LIVE switch right of the title in the toolbar.
constexpr juce::Point<int> modeButton { 8 + 230 + 4 + 46, 24 };
// The settings window's page tabs along its top (32 high), and the NaN
// guard's switch on the Stability page: page margin 12 and the rows above it.
constexpr juce::Point<int> stabilityTab { 195, 16 }, pluginsTab { 260, 16 }, diagnosticsTab { 398, 16 };
constexpr juce::Point<int> nanGuardToggle { 16 + 20, 32 + 12 + 30 + 4 + 32 + 2 + 76 + 10 + 30 + 6 + 16 };
// Settings, second from the right: Full (90) and a gap of 6 right of it.
constexpr juce::Point<int> settingsButton { 1400 - 8 - 90 - 6 - 45, 24 };
} // namespace layout

class ShowRehearsal : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (display.isRunning()) << "no private X server could be started";
        outputFolder = juce::File (ZQ_TEST_TOOLS_DIR).getParentDirectory().getChildFile ("test-output")
                           .getChildFile ("ShowRehearsal")
                           .getChildFile (::testing::UnitTest::GetInstance()->current_test_info()->name());
        outputFolder.deleteRecursively();
        outputFolder.createDirectory();
        installProgram();
    }

    // A copy of the program with kit plug-ins in its built-in folder, as an
    // installation brings its own plug-ins.
    void installProgram()
    {
        const auto installation = home.folder().getChildFile ("install");
        ASSERT_TRUE (installation.createDirectory());
        ASSERT_TRUE (programFile().copyFileTo (program));
        chmod (program.getFullPathName().toRawUTF8(), 0755);
        for (const auto& name : builtInKit)
        {
            const auto bundle = testPluginBundle (name);
            ASSERT_TRUE (bundle.copyDirectoryTo (installation.getChildFile ("Plugins").getChildFile (bundle.getFileName())));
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

    // A loaded machine drops blocks on the private server; the program says
    // so once in a notice that would take the next click. It is answered.
    void dismissDropoutsNotice()
    {
        const auto notice = findWindow (display.displayName(), "^Audio dropouts detected$", 0);
        if (notice.isEmpty())
            return;
        screenshot ("dropouts-notice");
        pressReturnUntil (display.displayName(), notice, [&] {
            return findWindow (display.displayName(), "^Audio dropouts detected$", 0).isEmpty();
        }, 30);
    }

    void clickIn (const juce::String& window, juce::Point<int> where, int button = 1)
    {
        dismissDropoutsNotice();
        xdotool ({ "mousemove", "--sync", "--window", window, juce::String (where.x), juce::String (where.y) });
        std::this_thread::sleep_for (std::chrono::milliseconds (150));
        xdotool ({ "mousedown", juce::String (button) });
        std::this_thread::sleep_for (std::chrono::milliseconds (80));
        xdotool ({ "mouseup", juce::String (button) });
    }

    void typeInto (const juce::String& window, const juce::String& text)
    {
        dismissDropoutsNotice();
        xdotool ({ "windowfocus", "--sync", window });
        xdotool ({ "type", "--delay", "40", text });
    }

    void key (const juce::String& window, const juce::String& keyName)
    {
        dismissDropoutsNotice();
        xdotool ({ "windowfocus", "--sync", window });
        xdotool ({ "key", keyName });
    }

    juce::Point<int> windowSize (const juce::String& window)
    {
        juce::Point<int> size;
        for (const auto& line : juce::StringArray::fromLines (xdotool ({ "getwindowgeometry", "--shell", window })))
        {
            const auto value = line.fromFirstOccurrenceOf ("=", false, false).getIntValue();
            if (line.startsWith ("WIDTH=")) size.x = value;
            if (line.startsWith ("HEIGHT=")) size.y = value;
        }
        return size;
    }

    void screenshot (const juce::String& stage)
    {
        const auto file = outputFolder.getChildFile (stage + ".png");
        std::this_thread::sleep_for (std::chrono::milliseconds (400)); // a repaint after the last input
        runOnDisplay (display.displayName(), { "import", "-window", "root", file.getFullPathName() });
    }

    bool waitForWindowGone (const juce::String& title, double timeoutSeconds = 30)
    {
        return waitFor ([&] {
            return runOnDisplay (display.displayName(), { "xdotool", "search", "--onlyvisible", "--name", title }).isEmpty();
        }, timeoutSeconds);
    }

    // Opens the picker of an empty slot with a click, types the plug-in's
    // name into its search field and loads the first match with Return.
    bool loadThroughPicker (int column, int slotIndex, const juce::String& plugin)
    {
        clickIn (window, layout::slot (column, slotIndex));
        const auto picker = findWindow (display.displayName(), "^Load into slot " + juce::String (slotIndex + 1) + " - ", 30);
        if (picker.isEmpty())
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (300)); // the search field takes the focus
        typeInto (picker, plugin);
        key (picker, "Return");
        return waitForWindowGone ("^Load into slot ");
    }

    // The peak each of the client's inputs hears while impulses play into
    // the given rack inputs. The recording is made again a few times on a
    // loaded machine before the answer is silence.
    std::vector<float> peaksThroughTheRack (const std::vector<int>& rackInputs, const std::vector<int>& rackOutputs)
    {
        JackTestClient client (jack.name(), (int) rackInputs.size(), (int) rackOutputs.size(), 1.5);
        const auto ins = client.findPorts ("ZQCorvane:in_", false);
        const auto outs = client.findPorts ("ZQCorvane:out_", true);
        std::vector<float> peaks (rackOutputs.size(), 0.0f);
        for (size_t i = 0; i < rackInputs.size(); ++i)
            if ((size_t) rackInputs[i] < ins.size())
                client.connect (client.outputPort ((int) i), ins[(size_t) rackInputs[i]]);
        for (size_t i = 0; i < rackOutputs.size(); ++i)
            if ((size_t) rackOutputs[i] < outs.size())
                client.connect (outs[(size_t) rackOutputs[i]], client.inputPort ((int) i));

        std::vector<float> train ((size_t) jack.blockSize() * 64, 0.0f);
        train[0] = 0.8f;
        for (size_t i = 0; i < rackInputs.size(); ++i)
            client.setSignal ((int) i, train, true);

        for (int attempt = 0; attempt < 4; ++attempt)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (500));
            client.startRecording();
            client.waitForRecording (30);
            bool allHeard = true;
            for (size_t i = 0; i < rackOutputs.size(); ++i)
            {
                const auto heard = client.recorded ((int) i);
                float peak = 0.0f;
                for (auto s : heard)
                    peak = std::max (peak, std::abs (s));
                peaks[i] = peak;
                allHeard = allHeard && peak > 0.0f;
            }
            if (allHeard)
                break;
        }
        return peaks;
    }

    // From the first start to a rack that plays: the built-in kit is
    // scanned, the welcome panel creates a session, channels are added with
    // the add panel's buttons and chains are loaded through the picker; the
    // JACK client hears each chain's gain.
    void firstStartToARackThatPlays()
    {
        ASSERT_TRUE (home.waitForLog ("Built-in scan done: " + juce::String (builtInKit.size()) + " new built-in plugin(s) added.", 180))
            << home.logText();

        const auto panel = findWindow (display.displayName(), welcomeTitle);
        ASSERT_TRUE (panel.isNotEmpty()) << home.logText();
        screenshot ("01-welcome-panel");
        clickIn (panel, { layout::welcomePanelWidth / 2, layout::newSessionButtonCentreY });

        const auto nameDialog = findWindow (display.displayName(), "^New session$", 30);
        ASSERT_TRUE (nameDialog.isNotEmpty()) << home.logText();
        // The name field sits below the message, across the dialog's middle.
        clickIn (nameDialog, { windowSize (nameDialog).x / 2, 143 });
        key (nameDialog, "ctrl+a");
        typeInto (nameDialog, "Rehearsal");
        screenshot ("02-session-name");
        key (nameDialog, "Return");
        ASSERT_TRUE (home.waitForLog ("Session created: " + sessionFolder.getFullPathName(), 30)) << home.logText();

        window = findWindow (display.displayName(), mainWindowTitle);
        ASSERT_TRUE (window.isNotEmpty());

        // A mono channel, then a stereo one.
        clickIn (window, layout::addButton (0, false));
        clickIn (window, layout::addButton (1, true));
        std::this_thread::sleep_for (std::chrono::seconds (1));
        screenshot ("03-two-channels");

        // Mono: two gains in a row; stereo: one.
        ASSERT_TRUE (loadThroughPicker (0, 0, gainPlugin)) << home.logText();
        ASSERT_TRUE (loadThroughPicker (0, 1, gainPlugin)) << home.logText();
        ASSERT_TRUE (loadThroughPicker (1, 0, gainPlugin)) << home.logText();
        screenshot ("04-rack-with-chains");

        // The kit's gain halves the signal: 0.8 comes back as 0.2 through two,
        // as 0.4 through one, on both sides of the stereo channel.
        const auto peaks = peaksThroughTheRack ({ 0, 1, 2 }, { 0, 1, 2 });
        EXPECT_NEAR (peaks[0], 0.2f, 0.02f) << home.logText();
        EXPECT_NEAR (peaks[1], 0.4f, 0.02f);
        EXPECT_NEAR (peaks[2], 0.4f, 0.02f);
    }

    // The first channel's level on the first output.
    float firstChannelPeak() { return peaksThroughTheRack ({ 0 }, { 0 })[0]; }

    // Three snapshots of the first channel: as built, bypassed whole, and
    // with only its first slot bypassed. They are recalled by a click on
    // their buttons and by Space; in Live Mode a plug-in with latency is
    // refused and recalls still work.
    void snapshotsRecalledAndLiveMode()
    {
        const float asBuilt = 0.2f, channelBypassed = 0.8f, oneSlotBypassed = 0.4f;
        clickIn (window, snapshotCaptureButton());
        confirmTap (layout::channelBypass (0));
        ASSERT_NEAR (firstChannelPeak(), channelBypassed, 0.02f) << home.logText();
        clickIn (window, snapshotCaptureButton());
        confirmTap (layout::channelBypass (0));
        confirmTap (layout::slotBypass (0, 0));
        ASSERT_NEAR (firstChannelPeak(), oneSlotBypassed, 0.02f) << home.logText();
        clickIn (window, snapshotCaptureButton());
        screenshot ("05-three-snapshots");

        clickIn (window, snapshotButton (0));
        EXPECT_NEAR (firstChannelPeak(), asBuilt, 0.02f) << "recalled by a click";
        key (window, "space");
        EXPECT_NEAR (firstChannelPeak(), channelBypassed, 0.02f) << "Space recalls the next one";
        key (window, "space");
        EXPECT_NEAR (firstChannelPeak(), oneSlotBypassed, 0.02f) << "and the one after";

        clickIn (window, layout::modeButton);
        const auto question = findWindow (display.displayName(), "^Switch to Live Mode\\?$", 30);
        ASSERT_TRUE (question.isNotEmpty());
        pressReturnUntil (display.displayName(), question, [&] { return windowGone ("^Switch to Live Mode"); });
        screenshot ("06-live-mode");

        clickIn (window, layout::slot (1, 1));
        const auto picker = findWindow (display.displayName(), "^Load into slot 2 - ", 30);
        ASSERT_TRUE (picker.isNotEmpty());
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        typeInto (picker, latencyPlugin);
        key (picker, "Return");
        const auto refusal = findWindow (display.displayName(), "^Can't load in Live Mode$", 30);
        EXPECT_TRUE (refusal.isNotEmpty()) << home.logText();
        screenshot ("07-live-mode-refuses-a-latency-plugin");
        if (refusal.isNotEmpty())
            pressReturnUntil (display.displayName(), refusal, [&] { return windowGone ("^Can't load in Live Mode$"); });
        closeIfOpen ("^Load into slot ");

        clickIn (window, snapshotButton (1));
        EXPECT_NEAR (firstChannelPeak(), channelBypassed, 0.02f) << "recalled in Live Mode";
        clickIn (window, snapshotButton (0));
        EXPECT_NEAR (firstChannelPeak(), asBuilt, 0.02f) << "recalled in Live Mode";
    }

    // The JACK server dies mid-show: the program says so, keeps its
    // plug-ins running on its own clock, finds the restarted server by
    // itself and the rack is heard again, still in Live Mode.
    void jackServerLostAndBack()
    {
        const int logBefore = home.logText().length();
        jack.kill();
        EXPECT_TRUE (waitFor ([&] {
            return containsInOrder (home.logText().substring (logBefore),
                                    { "[AUDIO] Device lost - entering silent recovery.", "[AUDIO] Dummy driver started (" });
        }, 60)) << home.logText().substring (logBefore);
        screenshot ("08-jack-server-gone");

        // Each start waits up to 20 s for the server: a few tries, not more.
        bool restarted = false;
        for (int attempt = 0; attempt < 6 && ! restarted; ++attempt)
            restarted = jack.start() || (std::this_thread::sleep_for (std::chrono::seconds (1)), false);
        ASSERT_TRUE (restarted) << "the JACK server did not start again";
        EXPECT_TRUE (waitFor ([&] {
            return containsInOrder (home.logText().substring (logBefore),
                                    { "[AUDIO] Stopping dummy driver - real device taking over.", "[AUDIO] Device recovered" });
        }, 120)) << home.logText().substring (logBefore);
        EXPECT_NEAR (firstChannelPeak(), 0.2f, 0.02f) << "heard again after the restart";
        screenshot ("09-jack-server-back");
        EXPECT_TRUE (running->isRunning());
    }

    // A plug-in that puts out NaN and Inf during the show: the program
    // survives it and the rest is heard; once the NaN guard is switched on
    // in the settings, the channel that holds it is silent instead of
    // sending non-finite samples on.
    void nanPluginDuringTheShow()
    {
        clickIn (window, layout::modeButton); // back to Config Mode: loading is open again
        ASSERT_TRUE (loadThroughPicker (1, 1, nanPlugin)) << home.logText();
        screenshot ("10-nan-plugin-loaded");
        EXPECT_TRUE (running->isRunning());
        EXPECT_NEAR (firstChannelPeak(), 0.2f, 0.02f) << "the other channel plays on";

        openSettingsPage (layout::stabilityTab);
        screenshot ("11-stability-page");
        clickIn (settings, layout::nanGuardToggle);
        screenshot ("12-nan-guard-on");
        const auto peaks = peaksThroughTheRack ({ 0, 1, 2 }, { 0, 1, 2 });
        EXPECT_NEAR (peaks[0], 0.2f, 0.02f);
        for (size_t side : { 1u, 2u })
            EXPECT_EQ (peaks[side], 0.0f) << "the NaN plug-in's channel is silenced, side " << side;
        putSettingsAside();
    }

    // The plug-in manager and the diagnostics pages as they stand mid-show.
    void settingsPagesOnRecord()
    {
        openSettingsPage (layout::pluginsTab);
        screenshot ("13-plugin-manager");
        openSettingsPage (layout::diagnosticsTab);
        screenshot ("14-diagnostics");
        putSettingsAside();
        EXPECT_TRUE (running->isRunning());
    }

    // The settings window, brought back on screen with a page chosen.
    void openSettingsPage (juce::Point<int> tab)
    {
        if (settings.isEmpty())
        {
            clickIn (window, layout::settingsButton);
            settings = findWindow (display.displayName(), settingsTitle, 30);
            ASSERT_TRUE (settings.isNotEmpty());
        }
        xdotool ({ "windowmove", "--sync", settings, "450", "100" });
        std::this_thread::sleep_for (std::chrono::milliseconds (500));
        clickIn (settings, tab);
        std::this_thread::sleep_for (std::chrono::milliseconds (500));
    }

    // With no window manager its close button draws nothing: the window is
    // moved off the main window instead.
    void putSettingsAside()
    {
        xdotool ({ "windowmove", "--sync", settings, "1750", "100" });
        std::this_thread::sleep_for (std::chrono::milliseconds (500));
    }

    // A safe toggle takes a first tap to arm and a second to act.
    void confirmTap (juce::Point<int> where)
    {
        clickIn (window, where);
        std::this_thread::sleep_for (std::chrono::milliseconds (250));
        xdotool ({ "click", "1" });
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
    }

    // The snapshot bar runs along the bottom of the main window, 64 high
    // with a margin of 6: the capture button first, the snapshots after it.
    juce::Point<int> snapshotCaptureButton() { return { 6 + 22, windowSize (window).y - 64 + 6 + 25 }; }
    juce::Point<int> snapshotButton (int index)
    {
        return { 6 + 44 + 6 + 134 * index + 65, windowSize (window).y - 64 + 6 + 25 };
    }

    bool windowGone (const juce::String& title) { return findWindow (display.displayName(), title, 0).isEmpty(); }

    void closeIfOpen (const juce::String& title)
    {
        const auto open = findWindow (display.displayName(), title, 1);
        if (open.isNotEmpty())
            pressKeyUntil (open, "Escape", [&] { return windowGone (title); });
    }

    void pressKeyUntil (const juce::String& target, const juce::String& keyName, const std::function<bool()>& done)
    {
        waitFor ([&] {
            if (done())
                return true;
            key (target, keyName);
            return waitFor (done, 5);
        }, 60);
    }

    PrivateDisplay display;
    // The largest block the program takes for live use: the dummy server
    // drops fewer of them on a loaded machine.
    JackServer jack { 48000, 256, 8 };
    ProgramHome home;
    juce::File program = home.folder().getChildFile ("install/ZQCorvane");
    juce::File outputFolder;
    juce::File sessionFolder = home.folder().getChildFile ("Desktop/ZQ Corvane Sessions/Rehearsal");
    std::unique_ptr<RunningProcess> running;
    juce::String window;
    juce::String settings;
};

// The stages of a rehearsal in the order an engineer meets them, on one run
// of the program; each stage leaves screenshots in the test's output folder.
TEST_F (ShowRehearsal, FromFirstStartThroughTheShow)
{
    running = start();
    ASSERT_TRUE (home.waitForLog ("MainWindow constructed OK")) << home.logText();

    firstStartToARackThatPlays();
    ASSERT_FALSE (HasFatalFailure());
    snapshotsRecalledAndLiveMode();
    ASSERT_FALSE (HasFatalFailure());
    jackServerLostAndBack();
    ASSERT_FALSE (HasFatalFailure());
    nanPluginDuringTheShow();
    ASSERT_FALSE (HasFatalFailure());
    settingsPagesOnRecord();

    running->signal (SIGTERM);
    EXPECT_EQ (running->waitForExit (120), std::optional<int> (0));
}
} // namespace
} // namespace zq::test
