#pragma once

// Black-box runs of the real program: a private X display, a private home
// with its own runtime folder, the program started as a child process, its
// log read back and its windows found and driven with xdotool.

#include "harness/ChildLaunch.h"
#include "harness/ChildProcess.h"
#include "harness/SteadyReading.h"
#include "harness/TestPlugins.h"
#include "harness/WindowCapture.h"
#include "harness/WindowManager.h"
#include "harness/XvfbServer.h"
#include "scanning/PluginScanManager.h"

#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zq::test
{
using Environment = std::map<std::string, std::string>;

// The titles of the program's own windows, as patterns for findWindow: whole
// names, for the welcome panel's title contains the program's name.
inline const juce::String mainWindowTitle = "^Zantoq Engineer Corvane$";
inline const juce::String welcomeTitle = "^Welcome to Zantoq Engineer Corvane$";
inline const juce::String settingsTitle = "^Zantoq Engineer Corvane - Audio & Stability Settings$";

// Places inside the welcome panel, from its layout: margins, title,
// subtitle, the device chooser and the gaps above the first of its three
// choices, each 56 high, 10 apart.
namespace welcomePanelLayout
{
constexpr int width = 640;
constexpr int firstChoiceTop = 18 + 44 + 8 + 26 + 18 + (3 * 30 + 2 * 8) + 18;
constexpr int choiceCentreY (int choice) { return firstChoiceTop + choice * (56 + 10) + 28; }
} // namespace welcomePanelLayout

// Places inside the main window, from the layouts of the toolbar and the
// rack's columns.
namespace rackLayout
{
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

// In the toolbar, at the window's default width of 1400: the CONFIG / LIVE
// switch right of the title, which keeps 149 px of its 230; the global
// switches from x 607, 90 wide and 6 apart, Bypass All first, from y 5 to
// 43. A point of each switch in its own colour, clear of its text.
constexpr juce::Point<int> modeButton { 8 + 149 + 4 + 46, 24 };
constexpr juce::Point<int> bypassAllSwitch { 607 + 45, 24 };
constexpr juce::Point<int> muteAllSwitch { 607 + 90 + 6 + 10, 24 };
// A place in the rack right of two columns and the add panel, where the
// pointer lights up nothing.
constexpr juce::Point<int> emptyRackPlace { 900, 400 };
} // namespace rackLayout

// A deadline for a whole run of a test. While one stands, every wait and
// every display tool below ends at it at the latest, so a run that goes
// wrong fails soon after its deadline, however many waits are left.
class RunDeadline
{
public:
    explicit RunDeadline (double seconds)
        : length (seconds), end (std::chrono::steady_clock::now() + std::chrono::milliseconds ((long long) (seconds * 1000)))
    {
        current() = this;
    }
    ~RunDeadline() { current() = nullptr; }

    bool passed() const { return std::chrono::steady_clock::now() >= end; }
    double seconds() const { return length; }

    // The time left before the standing deadline, if any.
    static double secondsLeft()
    {
        if (current() == nullptr)
            return std::numeric_limits<double>::infinity();
        return std::max (0.0, std::chrono::duration<double> (current()->end - std::chrono::steady_clock::now()).count());
    }

private:
    static RunDeadline*& current()
    {
        static RunDeadline* standing = nullptr;
        return standing;
    }

    double length;
    std::chrono::steady_clock::time_point end;

    RunDeadline (const RunDeadline&) = delete;
    RunDeadline& operator= (const RunDeadline&) = delete;
};

// Polls until check() holds or timeoutSeconds have passed (or the standing
// run deadline); generous limits only, never a measure of speed.
inline bool waitFor (const std::function<bool()>& check, double timeoutSeconds)
{
    timeoutSeconds = std::min (timeoutSeconds, RunDeadline::secondsLeft());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds ((long long) (timeoutSeconds * 1000));
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (check())
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    return check();
}

// A process started with extra environment, its output going to a file. It
// is killed at destruction when it is still running, and ends with the test
// process however that ends (ChildLaunch).
class RunningProcess
{
public:
    RunningProcess (const std::vector<std::string>& args, const Environment& environment, const juce::File& outputFile)
    {
        ChildLaunch launch;
        launch.args = args;
        launch.environment = environment;
        const int out = open (outputFile.getFullPathName().toRawUTF8(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
        if (out >= 0)
            launch.standardOutput = launch.standardError = out;
        pid = launch.start();
        if (out >= 0)
            close (out);
    }

    // Started as launch says (its own standard streams, a terminal).
    explicit RunningProcess (const ChildLaunch& launch) : pid (launch.start()) {}

    ~RunningProcess()
    {
        if (isRunning())
        {
            ::kill (pid, SIGKILL);
            waitpid (pid, &status, 0);
        }
    }

    bool isRunning()
    {
        if (pid <= 0 || exited)
            return false;
        if (waitpid (pid, &status, WNOHANG) == pid)
            exited = true;
        return ! exited;
    }

    void signal (int signalNumber) const { ::kill (pid, signalNumber); }
    // To the process group it leads (one started through setsid).
    void signalGroup (int signalNumber) const { ::kill (-pid, signalNumber); }

    // The exit code once the process has ended by itself; nothing when it is
    // still running after timeoutSeconds or was ended by a signal.
    std::optional<int> waitForExit (double timeoutSeconds)
    {
        waitFor ([this] { return ! isRunning(); }, timeoutSeconds);
        if (! exited || ! WIFEXITED (status))
            return std::nullopt;
        return WEXITSTATUS (status);
    }

    // Whether the process has ended, by itself or by a signal, within
    // timeoutSeconds.
    bool waitForEnd (double timeoutSeconds)
    {
        waitFor ([this] { return ! isRunning(); }, timeoutSeconds);
        return exited;
    }

    pid_t id() const { return pid; }

private:
    pid_t pid = -1;
    int status = 0;
    bool exited = false;

    RunningProcess (const RunningProcess&) = delete;
    RunningProcess& operator= (const RunningProcess&) = delete;
};

// A private X server for this test, with a window manager on it as on a
// user's desktop: the server on a display number it chose itself (see
// XvfbServer), the manager started on it with a deadline, both ended at
// destruction. screen is Xvfb's "WIDTHxHEIGHTxDEPTH".
class PrivateDisplay
{
public:
    explicit PrivateDisplay (const std::string& screen = "1920x1080x24")
    {
        try
        {
            server = std::make_unique<XvfbServer> (screen);
        }
        catch (const std::exception& e)
        {
            ADD_FAILURE() << e.what();
            return;
        }
        name = server->displayName();
        // Twice at most: openbox has been seen to end at once on a loaded
        // machine, and a second start on the same display then took it. What
        // it said the first time is kept in the test's output.
        for (int attempt = 1; windowManager == nullptr && attempt <= 2; ++attempt)
        {
            try
            {
                windowManager = std::make_unique<WindowManager> (name);
            }
            catch (const std::exception& e)
            {
                if (attempt == 2)
                    ADD_FAILURE() << e.what();
                else
                    std::cerr << "window manager, first start: " << e.what() << std::endl;
            }
        }
    }

    ~PrivateDisplay()
    {
        windowManager.reset();
        server.reset();
    }

    bool isRunning() const { return server != nullptr && windowManager != nullptr; }
    const std::string& displayName() const { return name; }

private:
    std::unique_ptr<XvfbServer> server;
    std::unique_ptr<WindowManager> windowManager;
    std::string name;
};

// A fresh home for one run of the program, with the XDG folders, a private
// runtime folder (the single-instance socket lives there), the desktop and a
// folder that stands in for the system's VST3 folders, so the program scans
// only what its test put there.
class ProgramHome
{
public:
    ProgramHome()
    {
        root = juce::File::createTempFile ("zq-program-home");
        root.createDirectory();
        for (const char* sub : { ".config", ".local/share", ".cache", "Desktop", "run", "system-vst3" })
            root.getChildFile (sub).createDirectory();
        chmod (root.getChildFile ("run").getFullPathName().toRawUTF8(), 0700);
    }

    ~ProgramHome()
    {
        if (std::getenv ("ZQ_KEEP_TEST_HOME") == nullptr)
            root.deleteRecursively();
    }

    juce::File folder() const { return root; }
    juce::File logsFolder() const { return root.getChildFile ("Desktop/ZQ Corvane Logs"); }
    juce::File appLog() const { return logsFolder().getChildFile ("app.log"); }
    juce::File systemPluginFolder() const { return root.getChildFile ("system-vst3"); }
    juce::File settingsFile() const { return root.getChildFile (".config/Zantoq/ZQCorvane/ZQCorvane.settings"); }

    Environment environment (const std::string& display) const
    {
        const auto path = root.getFullPathName().toStdString();
        Environment env { { "HOME", path },
                          { "XDG_CONFIG_HOME", path + "/.config" },
                          { "XDG_DATA_HOME", path + "/.local/share" },
                          { "XDG_CACHE_HOME", path + "/.cache" },
                          { "XDG_RUNTIME_DIR", path + "/run" },
                          { PluginScanManager::systemFoldersVariable, path + "/system-vst3" },
                          { "DISPLAY", display } };
        if (const char* server = std::getenv ("JACK_DEFAULT_SERVER"))
            env["JACK_DEFAULT_SERVER"] = server;
        return env;
    }

    juce::String logText() const { return appLog().loadFileAsString(); }

    bool waitForLog (const juce::String& text, double timeoutSeconds = 60) const
    {
        return waitFor ([&] { return logText().contains (text); }, timeoutSeconds);
    }

private:
    juce::File root;
};

// Runs xdotool (or another X client) on display and returns its output,
// trimmed (empty when it printed nothing). One still running after 30 s (or
// at the run's deadline) is killed and fails the test.
inline juce::String runOnDisplay (const std::string& display, const juce::StringArray& args)
{
    std::vector<std::string> command;
    for (const auto& a : args)
        command.push_back (a.toStdString());
    const auto timeout = std::max (2.0, std::min (30.0, RunDeadline::secondsLeft()));
    return juce::String (runTool (command, { { "DISPLAY", display } }, timeout).output).trim();
}

// What display shows, written to file as PNG; a failed capture fails the
// test.
inline void saveScreen (const std::string& display, const juce::File& file)
{
    const auto capture = WindowCapture::ofScreen (display);
    EXPECT_TRUE (capture.ok() && writePng (capture.image, file)) << "no screenshot " << file.getFullPathName() << ": "
                                                                 << capture.error;
}

// A colour as the tests write it: "#RRGGBB".
inline juce::String colourText (juce::Colour colour)
{
    return "#" + colour.toDisplayString (false);
}

// The colour of one pixel of a window, as text; empty when the window is
// gone or the point lies outside it.
inline juce::String pixelOf (const std::string& display, const juce::String& windowId, juce::Point<int> where)
{
    const auto capture = WindowCapture::ofWindow (display, (unsigned long) windowId.getLargeIntValue());
    if (! capture.ok() || ! capture.image.getBounds().contains (where))
        return {};
    return colourText (capture.image.getPixelAt (where.x, where.y));
}

// Where a window's own area lies on the screen, inside the frame a window
// manager puts around it, as xwininfo reports it; empty when the window is
// gone. Not xdotool's getwindowgeometry nor its `mousemove --window`: under a
// window manager they add the frame's offset to the window's place once more.
inline juce::Rectangle<int> clientArea (const std::string& display, const juce::String& window)
{
    int x = 0, y = 0, width = 0, height = 0;
    for (const auto& line : juce::StringArray::fromLines (runOnDisplay (display, { "xwininfo", "-id", window })))
    {
        const auto name = line.trim();
        const auto value = name.fromFirstOccurrenceOf (":", false, false).trim().getIntValue();
        if (name.startsWith ("Absolute upper-left X:")) x = value;
        if (name.startsWith ("Absolute upper-left Y:")) y = value;
        if (name.startsWith ("Width:")) width = value;
        if (name.startsWith ("Height:")) height = value;
    }
    return { x, y, width, height };
}

// Waits until a window has stayed in one place for stillSeconds and gives
// its area, or an empty one when it went or never came to rest. A window
// just shown may still be placed by the window manager, or follow its owner
// being placed: a click aimed from where it was a moment ago lands beside it.
inline juce::Rectangle<int> waitUntilStill (const std::string& display, const juce::String& window,
                                            double stillSeconds = 1.0, double timeoutSeconds = 30)
{
    SteadyReading<juce::Rectangle<int>> area (stillSeconds * 1000.0);
    bool still = false;
    waitFor ([&]
    {
        still = area.take (clientArea (display, window));
        return still || area.latest().isEmpty();
    }, timeoutSeconds);
    return still && ! area.latest().isEmpty() ? area.latest() : juce::Rectangle<int>();
}

// Gives window the keyboard focus the way a user's click would: through the
// window manager, which owns the focus and may refuse a plain focus request.
inline void activateWindow (const std::string& display, const juce::String& window)
{
    runOnDisplay (display, { "xdotool", "windowactivate", "--sync", window });
}

// The id of the first window whose name contains name, or empty.
inline juce::String findWindow (const std::string& display, const juce::String& name, double timeoutSeconds = 60)
{
    juce::String id;
    waitFor ([&]
    {
        id = runOnDisplay (display, { "xdotool", "search", "--onlyvisible", "--name", name }).upToFirstOccurrenceOf ("\n", false, false);
        return id.isNotEmpty();
    }, timeoutSeconds);
    return id;
}

// A press and release of button at where inside window's own area, as a
// user clicks. closeNoticeIfUp() may close a notice just before the button
// goes down and tells whether it did (a notice takes room from the rack's
// lower slots). It clicks the notice's OK, which takes the pointer there, so
// the pointer is brought back first.
inline void clickInWindow (const std::string& display, const juce::String& window, juce::Point<int> where,
                           const std::function<bool()>& closeNoticeIfUp, int button = 1)
{
    const auto area = clientArea (display, window);
    if (area.isEmpty())
        return;
    const auto onScreen = area.getPosition() + where;
    const auto pointThere = [&]
    {
        runOnDisplay (display, { "xdotool", "mousemove", "--sync", juce::String (onScreen.x), juce::String (onScreen.y) });
        std::this_thread::sleep_for (std::chrono::milliseconds (150));
    };
    pointThere();
    // A notice's OK is a click on the main window, which raises it over the
    // window aimed at: that one is brought forward again.
    if (closeNoticeIfUp())
    {
        activateWindow (display, window);
        pointThere();
    }
    runOnDisplay (display, { "xdotool", "mousedown", juce::String (button) });
    std::this_thread::sleep_for (std::chrono::milliseconds (80));
    runOnDisplay (display, { "xdotool", "mouseup", juce::String (button) });
}

// Whether the window manager stacks the window upper above lower (ids as
// xdotool prints them); false when either is not among its windows.
inline bool stackedAbove (const std::string& display, const juce::String& upper, const juce::String& lower)
{
    // "_NET_CLIENT_LIST_STACKING(WINDOW): window id # 0x200001, 0x400003", bottom first.
    const auto listed = runOnDisplay (display, { "xprop", "-root", "_NET_CLIENT_LIST_STACKING" })
                            .fromFirstOccurrenceOf ("#", false, false);
    juce::Array<juce::int64> order;
    for (const auto& id : juce::StringArray::fromTokens (listed, ",", ""))
        order.add (id.trim().substring (2).getHexValue64());
    const int u = order.indexOf (upper.getLargeIntValue());
    const int l = order.indexOf (lower.getLargeIntValue());
    return u >= 0 && l >= 0 && u > l;
}

// Focuses window and presses Return on it until done() holds: a window that
// was found before it could take the focus misses a single key press.
inline bool pressReturnUntil (const std::string& display, const juce::String& window,
                              const std::function<bool()>& done, double timeoutSeconds = 120)
{
    return waitFor ([&]
    {
        if (done())
            return true;
        activateWindow (display, window);
        runOnDisplay (display, { "xdotool", "key", "Return" });
        return waitFor (done, 5);
    }, timeoutSeconds);
}

// The program's notices stand on a board inside the main window, below the
// rack: it ends above the snapshot bar (64 high) and, past eight channels,
// the block bar (36); the newest notice is the lowest row, 4 px above that
// end, its OK (80 x 28) 8 px in from the row's bottom-right corner. The
// rack, and the board with it, starts 4 px in from the window's left and is
// at most 1376 wide. A row shows its background at its left edge, beside
// its icon.
namespace noticeLayout
{
constexpr juce::uint32 background = 0xff263238;
constexpr juce::uint32 scrollBarThumb = 0xff42a2c8;
inline int boardBottom (int height, bool blockBar) { return height - 64 - (blockBar ? 36 : 0); }
inline int boardRight (int width) { return 4 + std::min (1376, width - 8); }
inline juce::Point<int> newestOk (juce::Point<int> size, bool blockBar)
{
    return { boardRight (size.x) - 8 - 40, boardBottom (size.y, blockBar) - 4 - 8 - 14 };
}
} // namespace noticeLayout

// How many notices the screen shows on the main window's board (of those
// in view where it scrolls): the runs of a notice's background up its left
// edge, from the board's end to the rack's top.
inline int noticesShown (const std::string& display, const juce::String& mainWindow, bool blockBar = false)
{
    const auto area = clientArea (display, mainWindow);
    const auto capture = WindowCapture::ofScreen (display);
    if (area.isEmpty() || ! capture.ok())
        return 0;
    const juce::Colour wanted (noticeLayout::background);
    const auto isNotice = [&] (int y)
    {
        const auto seen = capture.image.getPixelAt (area.getX() + 4 + 4, area.getY() + y);
        return std::abs (seen.getRed() - wanted.getRed()) <= 3 && std::abs (seen.getGreen() - wanted.getGreen()) <= 3
               && std::abs (seen.getBlue() - wanted.getBlue()) <= 3;
    };
    int count = 0, run = 0;
    for (int y = noticeLayout::boardBottom (area.getHeight(), blockBar) - 1; y >= rackLayout::rackTop; --y)
    {
        run = isNotice (y) ? run + 1 : 0;
        if (run == 12) // a row, not a stray pixel
            ++count;
    }
    return count;
}

// Whether the board holds more notices than it has room for: it scrolls,
// its scroll bar's thumb on its right edge, in the lowest part of the board
// (the newest notice is shown from its title down, so the thumb may stand a
// little above the board's end; the rack's own scroll bar ends higher up).
inline bool noticeBoardScrolls (const std::string& display, const juce::String& mainWindow, bool blockBar = false)
{
    const auto area = clientArea (display, mainWindow);
    const auto capture = WindowCapture::ofScreen (display);
    if (area.isEmpty() || ! capture.ok())
        return false;
    const juce::Colour wanted (noticeLayout::scrollBarThumb);
    const int x = area.getX() + noticeLayout::boardRight (area.getWidth()) - 3;
    const int bottom = area.getY() + noticeLayout::boardBottom (area.getHeight(), blockBar) - 4;
    for (int y = bottom; y > bottom - 60; --y)
    {
        const auto seen = capture.image.getPixelAt (x, y);
        if (std::abs (seen.getRed() - wanted.getRed()) <= 6 && std::abs (seen.getGreen() - wanted.getGreen()) <= 6
            && std::abs (seen.getBlue() - wanted.getBlue()) <= 6)
            return true;
    }
    return false;
}

// Whether the screen shows a notice on the main window's board.
inline bool noticeIsUp (const std::string& display, const juce::String& mainWindow, bool blockBar = false)
{
    return noticesShown (display, mainWindow, blockBar) > 0;
}

// Closes the notices on the main window's board, newest first, each with a
// click on its OK (they take no keys); false if one stays.
inline bool closeNotices (const std::string& display, const juce::String& mainWindow, bool blockBar = false,
                          double timeoutSeconds = 30)
{
    return waitFor ([&]
    {
        if (! noticeIsUp (display, mainWindow, blockBar))
            return true;
        const auto area = clientArea (display, mainWindow);
        const auto ok = area.getPosition() + noticeLayout::newestOk ({ area.getWidth(), area.getHeight() }, blockBar);
        runOnDisplay (display, { "xdotool", "mousemove", "--sync", juce::String (ok.x), juce::String (ok.y) });
        runOnDisplay (display, { "xdotool", "click", "1" });
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        return ! noticeIsUp (display, mainWindow, blockBar);
    }, timeoutSeconds);
}

// Lines of text that contain each of the wanted pieces in the given order.
inline ::testing::AssertionResult containsInOrder (const juce::String& text, const juce::StringArray& pieces)
{
    int from = 0;
    for (const auto& piece : pieces)
    {
        const int at = text.indexOf (from, piece);
        if (at < 0)
            return ::testing::AssertionFailure() << "missing (in this order): \"" << piece << "\" after position " << from
                                                 << "\n--- log ---\n" << text;
        from = at + piece.length();
    }
    return ::testing::AssertionSuccess();
}
} // namespace zq::test
