// The real program on the screens many engineers carry (1366 x 768, 1280 x
// 720) under a window manager: the main window with its frame lies on the
// screen and the controls along its bottom and top are in reach; the name
// dialog takes a name typed the moment it shows; and the settings window
// goes behind the main window at a click on it, so Mute All stays in reach.

#include "ProgramTestSupport.h"

#include "harness/JackServer.h"
#include "harness/JackTestClient.h"
#include "harness/JackTools.h"
#include "harness/BuildTree.h"

namespace zq::test
{
namespace
{
// Places inside the windows, from their layouts.
namespace layout
{
// The toolbar row is 38 high from y 5. Up to a width of 1382 the title has
// its least width (140), so the session name starts at 8 + 140 + 4 + 92 + 6.
constexpr int toolbarY = 5 + 19;
constexpr int sessionNameX = 250 + 20;
constexpr int titleX = 8 + 40;
// The CONFIG / LIVE switch between the title and the session name.
constexpr int modeX = 8 + 140 + 4 + 46;
// Bypass All and Mute All (90 wide, 6 apart) start at the middle of the
// window less 93, or right of the left group's 590 px when that is further.
inline int muteAllX (int width) { return std::max (width / 2 - 93, 8 + 590) + 96 + 45; }
// "Settings" is the second of the buttons at the right end.
inline int settingsX (int width) { return width - 8 - 90 - 6 - 45; }

// The snapshot bar along the bottom, 64 high: "+" at its left, then the
// snapshot buttons (130 wide) from x 56, their names centred.
constexpr int snapshotBarHeight = 64;
constexpr int captureX = 6 + 22;
constexpr int firstSnapshotX = 56 + 8;
inline int snapshotBarY (int height) { return height - snapshotBarHeight / 2; }
} // namespace layout

constexpr juce::uint32 currentSnapshotColour = 0xff3a8ca8;
constexpr juce::uint32 muteAllOnColour = 0xffff0000;

struct Screen
{
    const char* name;
    int width, height;
};

class LaptopScreenTest : public ::testing::Test
{
protected:
    explicit LaptopScreenTest (Screen screenToUse = { "1366x768", 1366, 768 })
        : screen (screenToUse), display (std::to_string (screen.width) + "x" + std::to_string (screen.height) + "x24"),
          jack (48000, 256)
    {
    }

    void SetUp() override
    {
        ASSERT_TRUE (display.isRunning()) << "no private X server could be started";
        outputFolder = juce::File (test::buildTree::toolsFolder).getParentDirectory().getChildFile ("test-output")
                           .getChildFile ("LaptopScreen");
        outputFolder.createDirectory();
    }

    void TearDown() override
    {
        if (program != nullptr && program->isRunning())
        {
            program->signal (SIGTERM);
            EXPECT_EQ (program->waitForExit (120), std::optional<int> (0));
        }
    }

    // Starts the program and waits for its main window on the screen.
    juce::String startToWindow()
    {
        program = std::make_unique<RunningProcess> (std::vector<std::string> { programFile().getFullPathName().toStdString() },
                                                    home.environment (display.displayName()),
                                                    home.folder().getChildFile ("output.txt"));
        EXPECT_TRUE (home.waitForLog ("MainWindow constructed OK")) << home.logText();
        return findWindow (display.displayName(), mainWindowTitle);
    }

    juce::String xdotool (const juce::StringArray& args)
    {
        juce::StringArray command ("xdotool");
        command.addArray (args);
        return runOnDisplay (display.displayName(), command);
    }

    // The frame the window manager put around a window: left, right, top
    // and bottom, as it announces them.
    juce::BorderSize<int> frameOf (const juce::String& window)
    {
        const auto values = runOnDisplay (display.displayName(), { "xprop", "-id", window, "_NET_FRAME_EXTENTS" })
                                .fromFirstOccurrenceOf ("=", false, false);
        const auto parts = juce::StringArray::fromTokens (values, ",", "");
        if (parts.size() != 4)
            return {};
        return { parts[2].getIntValue(), parts[0].getIntValue(), parts[3].getIntValue(), parts[1].getIntValue() };
    }

    juce::Rectangle<int> framedArea (const juce::String& window)
    {
        return frameOf (window).addedTo (clientArea (display.displayName(), window));
    }

    // A click the way a user gives it, at a point inside a window's own area.
    void clickIn (const juce::String& window, juce::Point<int> where, int button = 1)
    {
        const auto area = clientArea (display.displayName(), window);
        xdotool ({ "mousemove", "--sync", juce::String (area.getX() + where.x), juce::String (area.getY() + where.y) });
        xdotool ({ "click", juce::String (button) });
    }

    // Whether the screen shows about this colour (each part within
    // tolerance) at a point inside a window's own area, with the pointer out
    // of the way (a button under it is drawn lighter). What it showed stays
    // in lastSeen.
    bool shows (const juce::String& window, juce::Point<int> where, juce::uint32 colour, int tolerance = 40)
    {
        // Without --sync: a pointer already there would never report the move.
        xdotool ({ "mousemove", "0", "0" });
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        const auto area = clientArea (display.displayName(), window);
        const auto capture = WindowCapture::ofScreen (display.displayName());
        lastSeen = capture.ok() ? capture.image.getPixelAt (area.getX() + where.x, area.getY() + where.y) : juce::Colour();
        const auto wanted = juce::Colour (colour);
        return std::abs (lastSeen.getRed() - wanted.getRed()) < tolerance
               && std::abs (lastSeen.getGreen() - wanted.getGreen()) < tolerance
               && std::abs (lastSeen.getBlue() - wanted.getBlue()) < tolerance;
    }

    // On a loaded machine the private server drops blocks and the program
    // may put up its dropouts notice below the rack, which takes room from
    // the rack's lower slots. Closed, it does not come back in this run.
    bool dismissDropoutsNotice()
    {
        const auto window = findWindow (display.displayName(), mainWindowTitle, 0);
        if (window.isEmpty() || ! noticeIsUp (display.displayName(), window))
            return false;
        closeNotices (display.displayName(), window);
        return true;
    }

    // The welcome panel, if it shows within waitSeconds, is answered with
    // "Continue without a session".
    void continueWithoutASession (double waitSeconds)
    {
        const auto panel = findWindow (display.displayName(), welcomeTitle, waitSeconds);
        if (panel.isNotEmpty())
            waitFor ([&] {
                clickIn (panel, { welcomePanelLayout::width / 2, welcomePanelLayout::choiceCentreY (2) });
                return waitFor ([&] { return findWindow (display.displayName(), welcomeTitle, 0).isEmpty(); }, 5);
            }, 60);
    }

    void screenshot (const juce::String& name)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (400)); // the last repaint
        saveScreen (display.displayName(), outputFolder.getChildFile (name + ".png"));
    }

    Screen screen;
    PrivateDisplay display;
    JackServer jack;
    ProgramHome home;
    std::unique_ptr<RunningProcess> program;
    juce::File outputFolder;
    juce::Colour lastSeen;
    RunDeadline deadline { 300 };
};

//==============================================================================
// The main window fits the screen.

struct ScreenCase
{
    Screen screen;
    bool storedFromALargerScreen; // the last run was on a full HD screen
};

class LaptopScreenSizes : public LaptopScreenTest, public ::testing::WithParamInterface<ScreenCase>
{
protected:
    LaptopScreenSizes() : LaptopScreenTest (GetParam().screen) {}
};

// The first start, and a start after a run on a larger screen, put the
// window with its frame wholly on the screen; the snapshot bar's "+" and
// Mute All, at its bottom and top, answer a click.
TEST_P (LaptopScreenSizes, TheWindowWithItsFrameLiesOnTheScreenAndItsBottomAndTopAreInReach)
{
    if (GetParam().storedFromALargerScreen)
    {
        home.settingsFile().getParentDirectory().createDirectory();
        juce::PropertiesFile::Options options;
        juce::PropertiesFile seeded (home.settingsFile(), options);
        seeded.setValue ("mainWindowBounds", "260 130 1400 813");
        ASSERT_TRUE (seeded.save());
    }
    const auto window = startToWindow();
    ASSERT_TRUE (window.isNotEmpty()) << home.logText();
    const juce::Rectangle<int> screenArea (screen.width, screen.height);

    // Framed and settled where it stays.
    juce::Rectangle<int> framed;
    EXPECT_TRUE (waitFor ([&] {
        framed = framedArea (window);
        std::this_thread::sleep_for (std::chrono::milliseconds (500));
        return ! frameOf (window).isEmpty() && framed == framedArea (window) && screenArea.contains (framed);
    }, 60)) << "window with its frame at " << framed.toString() << " on a " << screen.name << " screen";

    continueWithoutASession (30);

    const auto area = clientArea (display.displayName(), window);
    const juce::Point<int> firstSnapshot { layout::firstSnapshotX, layout::snapshotBarY (area.getHeight()) };
    EXPECT_TRUE (waitFor ([&] {
        dismissDropoutsNotice();
        clickIn (window, { layout::captureX, layout::snapshotBarY (area.getHeight()) });
        return waitFor ([&] { return shows (window, firstSnapshot, currentSnapshotColour); }, 5);
    }, 60)) << "no snapshot button after clicks on \"+\": " << lastSeen.toDisplayString (false);

    const juce::Point<int> muteAll { layout::muteAllX (area.getWidth()), layout::toolbarY };
    EXPECT_TRUE (waitFor ([&] {
        dismissDropoutsNotice();
        clickIn (window, muteAll);
        return waitFor ([&] { return shows (window, muteAll.translated (0, -12), muteAllOnColour); }, 5);
    }, 60)) << "Mute All did not turn on: " << lastSeen.toDisplayString (false);

    screenshot (juce::String ("main-window-") + screen.name + (GetParam().storedFromALargerScreen ? "-stored" : "-first"));
}

INSTANTIATE_TEST_SUITE_P (Screens, LaptopScreenSizes,
                          ::testing::Values (ScreenCase { { "1366x768", 1366, 768 }, false },
                                             ScreenCase { { "1366x768", 1366, 768 }, true },
                                             ScreenCase { { "1280x720", 1280, 720 }, false }),
                          [] (const auto& info)
                          {
                              return std::string ("Screen") + info.param.screen.name
                                     + (info.param.storedFromALargerScreen ? "AfterALargerOne" : "FirstStart");
                          });

//==============================================================================
// The name dialogs take the keys from the moment they show.

class NameDialogsOnALaptop : public LaptopScreenTest
{
protected:
    // Opens a dialog by keys or clicks (open), then types text and presses
    // Return the moment the window manager has put the dialog titled title
    // on the screen: a watcher polls its map state and types at once, with
    // no click into the field. Gives it one more go when the dropouts notice
    // came up meanwhile and took the keys.
    void typeTheMomentItShows (const std::function<void()>& open, const juce::String& title, const juce::String& text,
                               const std::function<bool()>& done)
    {
        for (int attempt = 1; attempt <= 2; ++attempt)
        {
            dismissDropoutsNotice();
            open();
            const std::string script =
                "end=$(( $(date +%s) + 30 )); "
                "until xdotool search --onlyvisible --name '" + title.toStdString() + "' > /dev/null; do "
                "  [ $(date +%s) -gt $end ] && exit 3; "
                "done; "
                "xdotool type --delay 15 '" + text.toStdString() + "' && xdotool key Return";
            const auto typed = runTool ({ "sh", "-c", script }, { { "DISPLAY", display.displayName() } },
                                        std::max (2.0, std::min (60.0, RunDeadline::secondsLeft())));
            EXPECT_TRUE (typed.succeeded()) << typed.describe();
            if (waitFor (done, 15) || ! dismissDropoutsNotice())
                return;
            // What the notice left open goes before the next go.
            const auto left = findWindow (display.displayName(), title, 2);
            if (left.isNotEmpty())
                pressReturnUntil (display.displayName(), left,
                                  [&] { return findWindow (display.displayName(), title, 0).isEmpty(); }, 30);
        }
    }

    juce::File sessionFolder (const juce::String& name) const
    {
        return home.folder().getChildFile ("Desktop/ZQ Corvane Sessions").getChildFile (name);
    }
};

// The README's first steps: "Create a new session..." in the welcome panel,
// the show's name typed the moment the name dialog shows, and Return.
TEST_F (NameDialogsOnALaptop, TheNameTypedAsTheNewSessionDialogShowsIsTheSessionsName)
{
    const auto window = startToWindow();
    ASSERT_TRUE (window.isNotEmpty()) << home.logText();
    const auto panel = findWindow (display.displayName(), welcomeTitle, 60);
    ASSERT_TRUE (panel.isNotEmpty()) << home.logText();

    const juce::Point<int> newSession { welcomePanelLayout::width / 2, welcomePanelLayout::choiceCentreY (0) };
    typeTheMomentItShows ([&] { clickIn (panel, newSession); }, "^New session$", "Gig Tonight",
                          [&] { return sessionFolder ("Gig Tonight").getChildFile ("session.zqsn").existsAsFile(); });
    EXPECT_TRUE (sessionFolder ("Gig Tonight").getChildFile ("session.zqsn").existsAsFile()) << home.logText();
    EXPECT_FALSE (sessionFolder ("New Session").exists()) << "the typed name was lost";
    screenshot ("name-typed");
}

//==============================================================================
// The settings window leaves the main window's controls in reach.

// Settings opens over the main window; a click on the main window brings it
// forward, and Mute All, which Settings covered, answers the next click.
TEST_F (LaptopScreenTest, AClickOnTheMainWindowBringsItAboveSettings)
{
    const auto window = startToWindow();
    ASSERT_TRUE (window.isNotEmpty()) << home.logText();
    continueWithoutASession (60);

    const auto area = clientArea (display.displayName(), window);
    juce::String settings;
    waitFor ([&] {
        dismissDropoutsNotice();
        clickIn (window, { layout::settingsX (area.getWidth()), layout::toolbarY });
        settings = findWindow (display.displayName(), settingsTitle, 5);
        return settings.isNotEmpty();
    }, 60);
    ASSERT_TRUE (settings.isNotEmpty()) << home.logText();
    ASSERT_TRUE (waitFor ([&] { return stackedAbove (display.displayName(), settings, window); }, 10));
    screenshot ("settings-over-the-main-window");

    // The title at the toolbar's left is not under Settings.
    const auto settingsArea = framedArea (settings);
    const juce::Point<int> muteAll { layout::muteAllX (area.getWidth()), layout::toolbarY };
    EXPECT_TRUE (settingsArea.contains (area.getPosition() + muteAll)) << "Settings is meant to cover Mute All here";
    ASSERT_FALSE (settingsArea.contains (area.getPosition() + juce::Point<int> (layout::titleX, layout::toolbarY)));
    EXPECT_TRUE (waitFor ([&] {
        dismissDropoutsNotice();
        clickIn (window, { layout::titleX, layout::toolbarY });
        return waitFor ([&] { return stackedAbove (display.displayName(), window, settings); }, 5);
    }, 60)) << "the main window stayed behind Settings";

    EXPECT_TRUE (waitFor ([&] {
        dismissDropoutsNotice();
        clickIn (window, muteAll);
        return waitFor ([&] { return shows (window, muteAll.translated (0, -12), muteAllOnColour); }, 5);
    }, 60)) << "Mute All did not turn on: " << lastSeen.toDisplayString (false);
    screenshot ("main-window-above-settings");
}
//==============================================================================
// The notices leave the rack in reach.

class NoticesOnALaptop : public LaptopScreenTest
{
protected:
    // Places in the rack's first block, from the columns' layout: inside a
    // column's BYPASS or MUTE (the two, 68 px wide and 6 apart, share a 30 px
    // row below the title row and the name), left of the text.
    static juce::Point<int> channelButton (int column, bool mute)
    {
        const int x = rackLayout::rackLeft + rackLayout::columnLeft + rackLayout::columnPitch * column + 4 + (mute ? 74 : 0) + 8;
        const int y = rackLayout::rackTop + rackLayout::columnTop + 4 + 6 + 22 + 6 + 28 + 6 + 15;
        return { x, y };
    }

    // Inside the "+ Mono" button after n columns, left of its text.
    static juce::Point<int> insidePlusMono (int columnsBefore)
    {
        return rackLayout::addButton (columnsBefore, false).translated (-40, 0);
    }

    // Both in view, or the newest in view with the board scrolling to the
    // other (a 768 px screen has room for one long notice below the rack).
    bool twoNoticesUp (const juce::String& window, bool blockBar)
    {
        return noticesShown (display.displayName(), window, blockBar) >= 2
               || (noticeIsUp (display.displayName(), window, blockBar)
                   && noticeBoardScrolls (display.displayName(), window, blockBar));
    }
};

constexpr juce::uint32 buttonColour = 0xff283338;
constexpr juce::uint32 emptyRackColour = 0xff1c1c2a; // 0x1e1e2e, or 0x1a1a26 in the rack's scrolling view
// 0xd23030, drawn about 0xd24040: a clicked switch no longer keeps the
// keyboard focus, which the look draws more saturated.
constexpr juce::uint32 muteOnColour = 0xffd24040;
constexpr juce::uint32 bypassOnColour = 0xffb86b00;

// The notice once opened as a window at the main window's right: with eight
// channels it hid channel 8's name, BYPASS, MUTE and pickers and the
// "+ Mono" panel, and the block-size notice stacked below it. With both up
// during a show (Live Mode, where the server's block size is left as it is),
// real clicks on channel 8's MUTE and BYPASS and on "+ Mono" take effect.
TEST_F (NoticesOnALaptop, WithTheDropoutsAndBlockSizeNoticesUpChannelEightAndPlusMonoTakeTheirClicks)
{
    const auto window = startToWindow();
    ASSERT_TRUE (window.isNotEmpty()) << home.logText();
    continueWithoutASession (60);
    const auto area = clientArea (display.displayName(), window);

    // Eight channels, each by a click on "+ Mono", which then stands after it.
    for (int column = 0; column < 8; ++column)
        ASSERT_TRUE (waitFor ([&] {
            clickIn (window, rackLayout::addButton (column, false));
            return waitFor ([&] { return shows (window, insidePlusMono (column + 1), buttonColour, 6); }, 5);
        }, 60)) << "channel " << column + 1 << " was not added: " << lastSeen.toDisplayString (false);

    // On stage the server goes to a block the rack does not take: Live Mode
    // keeps the device running as it is, so the block-size notice comes and
    // stands (in Config Mode the rack would ask the server back at once).
    const juce::Point<int> modeSwitch { layout::modeX, layout::toolbarY };
    juce::String question;
    ASSERT_TRUE (waitFor ([&] {
        clickIn (window, modeSwitch);
        question = findWindow (display.displayName(), "^Switch to Live Mode\\?$", 5);
        return question.isNotEmpty();
    }, 60)) << home.logText();
    pressReturnUntil (display.displayName(), question,
                      [&] { return findWindow (display.displayName(), "^Switch to Live Mode", 0).isEmpty(); });
    ASSERT_TRUE (home.waitForLog ("[PerformanceMode] switched to LIVE", 30)) << home.logText();
    ASSERT_TRUE (runJackTool ({ "jack_bufsize", "512" }));
    ASSERT_TRUE (home.waitForLog ("Live Mode keeps the device running", 60)) << home.logText();
    ASSERT_TRUE (waitFor ([&] { return noticeIsUp (display.displayName(), window); }, 60)) << home.logText();

    // A client far too slow for the period makes the server drop blocks
    // until the dropouts notice comes.
    JackTestClient slowClient (jack.name(), 1, 1);
    EXPECT_TRUE (waitFor ([&] {
        slowClient.stallNextBlocks (3, 15);
        return waitFor ([&] { return twoNoticesUp (window, false); }, 1);
    }, 120)) << home.logText();
    screenshot ("dropouts-and-block-size-notices-with-eight-channels");

    // Mute Enable on (the channels' MUTE buttons do nothing without it),
    // then channel 8's MUTE.
    const juce::Point<int> muteEnable { area.getWidth() - 8 - 90 - 6 - 90 - 6 - 45, 24 };
    EXPECT_TRUE (waitFor ([&] {
        clickIn (window, muteEnable);
        return waitFor ([&] { return shows (window, muteEnable.translated (0, -12), muteOnColour); }, 5);
    }, 60)) << "Mute Enable did not turn on: " << lastSeen.toDisplayString (false);
    const auto mute = channelButton (7, true);
    EXPECT_TRUE (waitFor ([&] {
        clickIn (window, mute);
        return waitFor ([&] { return shows (window, mute, muteOnColour); }, 5);
    }, 60)) << "channel 8's MUTE did not take the click: " << lastSeen.toDisplayString (false);

    // BYPASS takes two taps.
    const auto bypass = channelButton (7, false);
    EXPECT_TRUE (waitFor ([&] {
        clickIn (window, bypass);
        xdotool ({ "click", "1" });
        return waitFor ([&] { return shows (window, bypass, bypassOnColour); }, 5);
    }, 60)) << "channel 8's BYPASS did not take the clicks: " << lastSeen.toDisplayString (false);
    screenshot ("channel-eight-muted-and-bypassed-under-the-notices");

    // "+ Mono": a ninth channel, in the next block, where the rack shows it
    // alone and leaves channel 8's place empty.
    EXPECT_TRUE (waitFor ([&] {
        clickIn (window, rackLayout::addButton (8, false));
        return waitFor ([&] { return shows (window, mute, emptyRackColour, 8); }, 5);
    }, 60)) << "\"+ Mono\" did not take the click: " << lastSeen.toDisplayString (false);
    EXPECT_TRUE (twoNoticesUp (window, true)) << "the notices stay until OK";
    EXPECT_EQ (jackBufsize(), 512) << "nothing is asked of the server in Live Mode";
    screenshot ("a-ninth-channel-added-under-the-notices");
}
} // namespace
} // namespace zq::test
