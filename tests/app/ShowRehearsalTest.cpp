// A show rehearsal with the real program: a private X display, a private
// JACK server and a fresh home, the program driven only through its windows
// with real clicks and keys at positions taken from the layouts, and judged
// by its log, its files and what a JACK client hears through the rack.

#include "ProgramOnJack.h"

#include "harness/JackTools.h"
#include "harness/WindowCloseRequest.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sys/resource.h>
#include <sys/stat.h>

namespace zq::test
{
namespace
{
const juce::String latencyPlugin = "ZQ Test Latency";
const juce::String nanPlugin = "ZQ Test NaN";
const juce::String sidechainPlugin = "ZQ Test Sidechain";
const juce::String faultyPlugin = "ZQ Test Faulty";

// The kit plug-ins the program finds beside itself on its first start.
const juce::StringArray builtInKit { gainPlugin, latencyPlugin, nanPlugin };

// Window-relative positions, from the layouts of the welcome panel, the
// toolbar, the rack's columns and a column's slots.
namespace layout
{
constexpr int welcomePanelWidth = welcomePanelLayout::width;
// Below the three action buttons (56 high, gaps of 10): a gap of 20, the
// "Recent sessions" heading (30) and a gap of 8, then the newest session's
// button, 38 high.
constexpr int firstRecentSessionCentreY = welcomePanelLayout::firstChoiceTop + 3 * 56 + 2 * 10 + 20 + 30 + 8 + 19;

using namespace rackLayout;

// A loaded slot's sidechain button: the left half of the row under its
// statistics when the plug-in takes a key input.
inline juce::Point<int> sidechainButton (int column, int slotIndex)
{
    return { rackLeft + columnLeft + columnPitch * column + 4 + 2 + 34,
             rackTop + columnTop + firstSlotTop + slotPitch * slotIndex + 2 + 24 + 2 + 16 + 2 + 6 + 2 + 12 };
}
// A column's name, under its title row.
inline juce::Point<int> channelName (int column)
{
    return { rackLeft + columnLeft + columnPitch * column + columnWidth / 2, rackTop + columnTop + 4 + 6 + 22 + 3 + 14 };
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

// A column's input picker, under its BYPASS and MUTE row.
inline juce::Point<int> inputPicker (int column)
{
    return { rackLeft + columnLeft + columnPitch * column + columnWidth / 2,
             rackTop + columnTop + 4 + 6 + 22 + 3 + 28 + 3 + 30 + 3 + 13 };
}

// The settings window's page tabs along its top (32 high), and the NaN
// guard's switch on the Stability page: page margin 12 and the rows above it.
constexpr juce::Point<int> stabilityTab { 195, 16 }, pluginsTab { 260, 16 }, diagnosticsTab { 398, 16 };
constexpr juce::Point<int> nanGuardToggle { 16 + 20, 32 + 12 + 30 + 4 + 32 + 2 + 76 + 10 + 30 + 6 + 16 };
// The plug-in manager page, between the tabs and the help strip (50) at the
// window's foot: a margin of 10, the status row (28) and a gap of 6, then the
// search field between its caption (70 and a gap of 6) and the order
// controls (60, 150, 70 with gaps of 6 and 12).
constexpr int pageTop = 32, pageWidth = 1020, pageHeight = 880 - 50 - pageTop;
constexpr juce::Point<int> pluginSearchField { (10 + 76 + pageWidth - 10 - 60 - 6 - 150 - 6 - 70 - 12) / 2,
                                               pageTop + 10 + 28 + 6 + 16 };
// The bottom row of buttons (38 high, 6 from the top of its 44), each as
// wide as its English text needs, from the right: Diagnose 81, gap 4, Clear
// blacklist 111, gap 6, Remove missing 129, gap 6, Scan only new 115, gap 4,
// Scan now 83.
constexpr int managerBottomRowCentreY = pageTop + pageHeight - 10 - 44 + 6 + 19;
constexpr juce::Point<int> scanNowButton { pageWidth - 10 - 81 - 4 - 111 - 6 - 129 - 6 - 115 - 4 - 41,
                                           managerBottomRowCentreY };
// The three lists fill what the rows above and below leave: the latency
// switch (28), the plug-in window switch (58), the scan log (110 and a gap of
// 4) and the progress row (22 and a gap of 6). A header of 22 and a gap of 4
// tops each list; its buttons (34, after a gap of 4) run under it. The
// catalogue is the first of the three, each (width - 16) / 3 wide.
constexpr int listsBottom = pageTop + pageHeight - 10 - 44 - 28 - 58 - 110 - 4 - 22 - 6;
constexpr int listColumnWidth = (pageWidth - 20 - 16) / 3;
constexpr juce::Point<int> firstCatalogueRow { 10 + listColumnWidth / 2, pageTop + 10 + 28 + 6 + 32 + 6 + 22 + 4 + 19 };
constexpr juce::Point<int> addToMyListButton { 10 + (listColumnWidth / 2 - 2) / 2, listsBottom - 17 };
// In the generic editor of the kit's gain (640 wide): the gain's row first,
// 40 high, its slider ending left of the 80-wide value box.
constexpr juce::Point<int> gainSliderRightEnd { 502, 20 };
// The framework's own file dialog (600 x 500): its first file row and its
// Save / Open button at the bottom right.
constexpr juce::Point<int> firstFileInDialog { 100, 94 }, fileDialogConfirmButton { 545, 475 };
// The chosen page's tab takes the page's colour; the others stay lighter.
const juce::String chosenTabColour = "#1E1E2E";
// Settings, second from the right: Full (90) and a gap of 6 right of it.
constexpr juce::Point<int> settingsButton { 1400 - 8 - 90 - 6 - 45, 24 };
// The dropouts read-out lies at 512, 9 (88 x 30): a point of it in its own
// colour, clear of its text.
constexpr juce::Point<int> dropsReadout { 512 + 4, 9 + 3 };
// The read-out's colour while the rack has no audio.
const juce::String noAudioColour = "#FF0000";
// Where the read-out's second line, "retrying" under "NO AUDIO", is
// written: recent dropouts turn the read-out the same red, but with one
// line of text in its middle, clear of these rows.
const juce::Rectangle<int> readoutSecondLine { 512, 9 + 20, 88, 7 };
} // namespace layout

class ShowRehearsal : public ProgramOnJack
{
protected:
    // The largest block the program takes for live use (the dummy server
    // drops fewer of them on a loaded machine), on an interface of twelve
    // channels. Where test processes share /dev/shm, the rehearsal holds the
    // machine's JACK lock all along, the longest of any test; with a
    // /dev/shm of its own, on a machine busy with the whole suite, its run
    // may take what the app suite's time-out leaves it.
    ShowRehearsal() : ProgramOnJack (12, 2.0) {}

    void SetUp() override
    {
        ProgramOnJack::SetUp();
        if (HasFatalFailure())
            return;
        for (const auto& name : builtInKit)
            ASSERT_TRUE (addToInstalledKit (name));
        installUserPlugins();
    }

    // The folders a scan from the plug-in manager searches: the user's own
    // with a copy of the faulty plug-in that crashes when it is built and
    // one that crashes when its editor is opened; and the one that stands in
    // for the system's, with a good plug-in installed for every user.
    void installUserPlugins()
    {
        const auto bundle = testPluginBundle (sidechainPlugin);
        ASSERT_TRUE (bundle.copyDirectoryTo (home.systemPluginFolder().getChildFile (bundle.getFileName())));
        for (const auto& [folder, fault] : { std::pair<const char*, const char*> { "crashing", "construct:null" },
                                             { "editor-crashing", "editor:null" } })
        {
            const auto copy = userPluginFolder.getChildFile (folder).getChildFile (faultyPlugin + ".vst3");
            ASSERT_TRUE (testPluginBundle (faultyPlugin).copyDirectoryTo (copy));
            ASSERT_TRUE (copy.getChildFile ("Contents/x86_64-linux/zq-test-fault.txt").replaceWithText (fault));
        }
    }

    // A loaded machine drops blocks on the private server; the program says
    // so once in a notice below the rack, which takes room from the rack's
    // lower slots. It is closed with its OK (it takes no keys). Whether one
    // was up.
    bool closeNoticesBeforeInput() override
    {
        const auto window = findWindow (display.displayName(), mainWindowTitle, 0);
        if (window.isEmpty() || ! noticeIsUp (display.displayName(), window))
            return false;
        screenshot ("dropouts-notice");
        closeNotices (display.displayName(), window);
        return true;
    }

    // Replaces the text of the field that has the focus; the notices take
    // no keys.
    void typeInto (const juce::String& window, const juce::String& text)
    {
        closeNoticesBeforeInput();
        activateWindow (display.displayName(), window);
        xdotool ({ "key", "ctrl+a" });
        xdotool ({ "type", "--delay", "40", text });
    }

    juce::Point<int> windowSize (const juce::String& window)
    {
        const auto area = clientArea (display.displayName(), window);
        return { area.getWidth(), area.getHeight() };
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
        const auto title = "^Load into slot " + juce::String (slotIndex + 1) + " - ";
        // The picker opens over the rack: the slot is clicked again only
        // after long enough for a busy program to have shown it.
        const auto picker = clickUntilShown (window, layout::slot (column, slotIndex), title, 15);
        if (picker.isEmpty())
        {
            screenshot ("picker-not-shown");
            return false;
        }
        // Keys that come before the search field has the focus are lost on a
        // busy machine, and the picker stays: the name is typed again, as a
        // user would, and what the picker showed is kept.
        for (int attempt = 1; attempt <= 2; ++attempt)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (300)); // the search field takes the focus
            typeInto (picker, plugin);
            key (picker, "Return");
            if (waitForWindowGone ("^Load into slot ", attempt == 1 ? 15 : 30))
                return true;
            screenshot ("picker-still-open-" + juce::String (attempt));
        }
        return false;
    }

    // From the first start to a rack that plays: the built-in kit is
    // scanned, the welcome panel creates a session, channels are added with
    // the add panel's buttons and chains are loaded through the picker; the
    // JACK client hears each chain's gain.
    void firstStartToARackThatPlays()
    {
        const auto kitSize = installedKit().getNumberOfChildFiles (juce::File::findDirectories, "*.vst3");
        ASSERT_TRUE (home.waitForLog ("Built-in scan done: " + juce::String (kitSize) + " new built-in plugin(s) added.", 180))
            << home.logText();

        const auto nameDialog = newSessionFromTheWelcomePanel ("01-welcome-panel");
        ASSERT_TRUE (nameDialog.isNotEmpty()) << home.logText();
        // The name field sits below the message, across the dialog's middle.
        // A loaded machine may hand the keys elsewhere (a notice that came
        // and went): the name is typed until the field shows a change.
        const juce::Rectangle<int> nameField (windowSize (nameDialog).x / 2 - 120, 133, 240, 20);
        const auto proposed = pixelsOf (nameDialog, nameField);
        ASSERT_TRUE (waitFor ([&] {
            clickIn (nameDialog, nameField.getCentre());
            typeInto (nameDialog, "Rehearsal");
            return waitFor ([&] { const auto now = pixelsOf (nameDialog, nameField); return now.isNotEmpty() && now != proposed; }, 3);
        }, 60)) << "the name could not be typed";
        screenshot ("02-session-name");
        key (nameDialog, "Return");
        ASSERT_TRUE (home.waitForLog ("Session created: " + sessionFolder.getFullPathName(), 30)) << home.logText();

        window = findWindow (display.displayName(), mainWindowTitle);
        ASSERT_TRUE (window.isNotEmpty());

        // A mono channel, then a stereo one.
        ASSERT_TRUE (addChannel (0, false)) << home.logText();
        ASSERT_TRUE (addChannel (1, true)) << home.logText();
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

    // Three snapshots of the first channel: as built, bypassed whole, and
    // with only its first slot bypassed. They are recalled by a click on
    // their buttons and by Space; in Live Mode a plug-in with latency is
    // refused and recalls still work.
    void snapshotsRecalledAndLiveMode()
    {
        const float asBuilt = 0.2f, channelBypassed = 0.8f, oneSlotBypassed = 0.4f;
        ASSERT_TRUE (captureSnapshot (0));
        ASSERT_TRUE (confirmTapUntilHeard (layout::channelBypass (0), channelBypassed)) << home.logText();
        ASSERT_TRUE (captureSnapshot (1));
        ASSERT_TRUE (confirmTapUntilHeard (layout::channelBypass (0), asBuilt)) << home.logText();
        ASSERT_TRUE (confirmTapUntilHeard (layout::slotBypass (0, 0), oneSlotBypassed)) << home.logText();
        ASSERT_TRUE (captureSnapshot (2));
        screenshot ("05-three-snapshots");

        // A loaded machine may miss a click or a key: each is given again
        // until what it recalls is heard.
        const auto hears = [&] (float peak) { return [this, peak] { return std::abs (firstOutputPeak() - peak) < 0.02f; }; };
        EXPECT_TRUE (clickUntil (window, snapshotButton (0), hears (asBuilt))) << "recalled by a click";
        keyUntil (window, "space", hears (channelBypassed));
        EXPECT_NEAR (firstOutputPeak(), channelBypassed, 0.02f) << "Space recalls the next one";
        keyUntil (window, "space", hears (oneSlotBypassed));
        EXPECT_NEAR (firstOutputPeak(), oneSlotBypassed, 0.02f) << "and the one after";

        const auto question = clickUntilShown (window, layout::modeButton, "^Switch to Live Mode\\?$");
        ASSERT_TRUE (question.isNotEmpty()) << home.logText();
        pressReturnUntil (display.displayName(), question, [&] { return windowGone ("^Switch to Live Mode"); });
        screenshot ("06-live-mode");

        const auto picker = clickUntilShown (window, layout::slot (1, 1), "^Load into slot 2 - ", 15);
        ASSERT_TRUE (picker.isNotEmpty()) << home.logText();
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        typeInto (picker, latencyPlugin);
        key (picker, "Return");
        // The refusal comes in a notice ("Can't load in Live Mode") on the
        // board, which the dropouts notice has left empty.
        const bool refused = waitFor ([&] { return noticeIsUp (display.displayName(), window); }, 30);
        EXPECT_TRUE (refused) << home.logText();
        screenshot ("07-live-mode-refuses-a-latency-plugin");
        // A notice that blocks nothing: the engineer closes it with its OK
        // when there is time.
        if (refused)
        {
            EXPECT_TRUE (closeNotices (display.displayName(), window));
        }
        closeIfOpen ("^Load into slot ");

        EXPECT_TRUE (clickUntil (window, snapshotButton (1), hears (channelBypassed))) << "recalled in Live Mode";
        EXPECT_TRUE (clickUntil (window, snapshotButton (0), hears (asBuilt))) << "recalled in Live Mode";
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
        EXPECT_NEAR (firstOutputPeak(), 0.2f, 0.02f) << "heard again after the restart";
        screenshot ("09-jack-server-back");
        EXPECT_TRUE (running->isRunning());
    }

    // A plug-in that puts out NaN and Inf during the show: the program
    // survives it and the rest is heard; once the NaN guard is switched on
    // in the settings, the channel that holds it is silent instead of
    // sending non-finite samples on.
    void nanPluginDuringTheShow()
    {
        // Back to Config Mode: loading and scanning are open again.
        const int logBefore = home.logText().length();
        ASSERT_TRUE (clickUntil (window, layout::modeButton, [&] {
            return home.logText().substring (logBefore).contains ("[PerformanceMode] switched to CONFIG");
        })) << home.logText().substring (logBefore);
        ASSERT_TRUE (loadThroughPicker (1, 1, nanPlugin)) << home.logText();
        screenshot ("10-nan-plugin-loaded");
        EXPECT_TRUE (running->isRunning());
        EXPECT_NEAR (firstOutputPeak(), 0.2f, 0.02f) << "the other channel plays on";

        openSettingsPage (layout::stabilityTab);
        screenshot ("11-stability-page");
        // The toggle is clicked until the setting is stored as on.
        ASSERT_TRUE (clickUntil (settings, layout::nanGuardToggle, [&] {
            return home.settingsFile().loadFileAsString().contains ("name=\"watchdogNanInfDetection\" val=\"1\"");
        })) << home.settingsFile().loadFileAsString();
        screenshot ("12-nan-guard-on");
        const auto peaks = peaksThroughTheRack ({ 0, 1, 2 }, { 0, 1, 2 });
        EXPECT_NEAR (peaks[0], 0.2f, 0.02f);
        for (size_t side : { 1u, 2u })
            EXPECT_EQ (peaks[side], 0.0f) << "the NaN plug-in's channel is silenced, side " << side;
        putSettingsAside();
    }

    // A scan from the plug-in manager over the user's folder and the stand-in
    // for the system's, never the machine's own: the good plug-in and the
    // one whose editor crashes are catalogued, the one that crashes when
    // built ends on the failed list, and the program goes on.
    // The editor-crashing one is put on My list to be loaded later.
    void userFolderScannedFromThePluginManager()
    {
        openSettingsPage (layout::pluginsTab);
        const int logBefore = home.logText().length();
        // The button is disabled while a scan runs, so a second click is harmless.
        ASSERT_TRUE (clickUntil (settings, layout::scanNowButton, [&] {
            return home.logText().substring (logBefore).contains ("=== Phase 1: ");
        })) << "the scan did not begin: " << home.logText().substring (logBefore);
        ASSERT_TRUE (waitFor ([&] { return home.logText().substring (logBefore).contains ("=== Done: "); }, 300))
            << home.logText().substring (logBefore);
        const auto scanLog = home.logText().substring (logBefore);
        EXPECT_TRUE (containsInOrder (scanLog, { "=== Done: ", "(2 new, 1 failed scan)" }));
        EXPECT_TRUE (containsInOrder (scanLog, { "  Search path: " + userPluginFolder.getFullPathName(),
                                                 "  Search path: " + home.systemPluginFolder().getFullPathName(),
                                                 "  Files on disk: 3" }))
            << scanLog;
        EXPECT_TRUE (running->isRunning());
        screenshot ("15-user-folder-scanned");

        const auto crashing = userPluginFolder.getChildFile ("crashing").getChildFile (faultyPlugin + ".vst3");
        // The settings file is written a moment after the scan ends.
        EXPECT_TRUE (waitFor ([&] { return home.settingsFile().loadFileAsString().contains (crashing.getFullPathName()); }, 10))
            << "the crashing file is on the failed list";

        // Filtered down to the faulty plug-ins, the catalogue shows only the
        // one that was built; it goes to My list, and so does the good one.
        addToMyList ("Faulty");
        ASSERT_FALSE (HasFatalFailure());
        screenshot ("16-faulty-plugin-on-my-list");
        addToMyList ("Sidechain");
        ASSERT_FALSE (HasFatalFailure());
        putSettingsAside();
    }

    // The catalogue filtered by the search field; its first row goes to My
    // list. A notice that comes up meanwhile can take a key or a click, so
    // the whole move is made again until the settings file has it.
    void addToMyList (const juce::String& search)
    {
        const bool added = waitFor ([&] {
            clickIn (settings, layout::pluginSearchField);
            typeInto (settings, search);
            std::this_thread::sleep_for (std::chrono::milliseconds (500));
            clickIn (settings, layout::firstCatalogueRow);
            std::this_thread::sleep_for (std::chrono::milliseconds (300));
            clickIn (settings, layout::addToMyListButton);
            return waitFor ([&] { return isOnMyList (search); }, 5);
        }, 90);
        ASSERT_TRUE (added) << search << " is not on My list: " << home.settingsFile().loadFileAsString();
    }

    // A catalogued plug-in is on My list unless the settings file keeps it
    // among the excluded ones (or it is blacklisted, which none here is).
    bool isOnMyList (const juce::String& name)
    {
        if (! home.settingsFile().existsAsFile())
            return false;
        const juce::PropertiesFile stored (home.settingsFile(), {});
        if (const auto excluded = stored.getXmlValue ("excludedPlugins"))
            for (auto* entry : excluded->getChildIterator())
                if (entry->getStringAttribute ("id").containsIgnoreCase (name))
                    return false;
        return true;
    }

    // A plug-in that crashes when its editor opens: the program survives it,
    // takes the plug-in out of the rack, and the channel plays on.
    void editorThatCrashes()
    {
        ASSERT_TRUE (loadThroughPicker (0, 2, faultyPlugin)) << home.logText();
        EXPECT_NEAR (firstOutputPeak(), 0.2f, 0.02f) << "the faulty plug-in passes the signal on";

        const int logBefore = home.logText().length();
        // Given again only after long enough for the editor to have been
        // tried: a click on the emptied slot would open the picker.
        EXPECT_TRUE (clickUntil (window, layout::slot (0, 2), [&] {
            return home.logText().substring (logBefore).contains ("[Watchdog] Native editor for '" + faultyPlugin + "' crashed");
        }, 30)) << home.logText().substring (logBefore);
        screenshot ("17-editor-crashed");
        EXPECT_TRUE (running->isRunning());
        EXPECT_NEAR (firstOutputPeak(), 0.2f, 0.02f) << "the rest is heard";
    }

    // A built-in plug-in's editor (the generic one) opened from its slot, a
    // parameter changed in it and heard, the window moved and closed; opened
    // again it comes back where it was left.
    void editorMovedAndAParameterChanged()
    {
        const juce::String editorTitle = "^" + gainPlugin + " +- +Channel 1 / Slot 1$";
        auto editor = openEditor (editorTitle);
        ASSERT_TRUE (editor.isNotEmpty()) << home.logText();
        screenshot ("18-gain-editor");

        // The right end of the gain's slider: its largest value, 4, in place
        // of 0.5. Through the second gain of 0.5 the channel now gives 1.6.
        // A loaded machine may miss the click on a window just shown: it is
        // given again until it is heard.
        EXPECT_TRUE (clickUntil (editor, layout::gainSliderRightEnd, [&] {
            return std::abs (firstOutputPeak() - 1.6f) < 0.05f;
        }, 10)) << home.logText();

        // The window manager takes a move to the frame's corner, as a drag
        // by the title bar does; the frame lies whole on screen there.
        const juce::Point<int> movedTo { 700, 300 };
        moveWindowTo (editor, movedTo);
        EXPECT_TRUE (waitFor ([&] { return frameTopLeft (editor) == movedTo; }, 10)) << frameTopLeft (editor).toString();
        std::this_thread::sleep_for (std::chrono::milliseconds (500));
        ASSERT_TRUE (requestWindowClose (display.displayName(), (unsigned long) editor.getLargeIntValue()));
        ASSERT_TRUE (waitForWindowGone (editorTitle)) << "the editor closes";

        const int logBefore = home.logText().length();
        editor = openEditor (editorTitle);
        ASSERT_TRUE (editor.isNotEmpty()) << home.logText();
        // Framed again where it was left, not beside the rack where a new
        // editor opens.
        EXPECT_TRUE (waitFor ([&] { return frameTopLeft (editor) == movedTo; }, 10))
            << frameTopLeft (editor).toString() << "\n" << home.logText().substring (logBefore);
        screenshot ("19-gain-editor-moved");
        ASSERT_TRUE (requestWindowClose (display.displayName(), (unsigned long) editor.getLargeIntValue()));
        EXPECT_TRUE (waitForWindowGone (editorTitle));
        EXPECT_TRUE (running->isRunning());
    }

    // A click on the first slot of the first channel opens its editor; a
    // click on a slot whose editor shows brings it to the front.
    juce::String openEditor (const juce::String& title) { return clickUntilShown (window, layout::slot (0, 0), title, 15); }

    // A sidechain plug-in on the first channel keyed from the stereo
    // channel's input, chosen in the slot's sidechain menu: what the stereo
    // channel takes in is heard on the first channel's output.
    void sidechainRouted()
    {
        ASSERT_TRUE (loadThroughPicker (0, 2, sidechainPlugin)) << home.logText();
        const auto stereoInputOnFirstOutput = [&] { return peaksThroughTheRack ({ 1 }, { 0 })[0]; };
        EXPECT_EQ (stereoInputOnFirstOutput(), 0.0f) << "no key input yet";

        // The menu: "(none)", then one submenu per other channel with its
        // input tap first. Menus stay open only while the program has focus.
        // A menu a loaded machine showed late may have missed a key: it is
        // closed and chosen from again until the key input is heard.
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            activateWindow (display.displayName(), window);
            clickIn (window, layout::sidechainButton (0, 2));
            std::this_thread::sleep_for (std::chrono::milliseconds (500));
            if (attempt == 0)
                screenshot ("20-sidechain-menu");
            for (const char* step : { "Down", "Down", "Right", "Return" })
            {
                xdotool ({ "key", step });
                std::this_thread::sleep_for (std::chrono::milliseconds (300));
            }
            if (std::abs (stereoInputOnFirstOutput() - 0.8f) < 0.02f)
                break;
            xdotool ({ "key", "Escape" });
            xdotool ({ "key", "Escape" });
        }
        EXPECT_NEAR (stereoInputOnFirstOutput(), 0.8f, 0.02f) << home.logText();
        screenshot ("21-sidechain-routed");
    }

    // The first channel saved as a channel preset from its channel menu and
    // loaded into a new mono channel, through the program's own file dialog
    // (no desktop dialog is installed): the new channel plays the same chain.
    void channelPresetLoadedIntoAnotherChannel()
    {
        ASSERT_TRUE (addChannel (2, false)) << home.logText();
        EXPECT_NEAR (peaksThroughTheRack ({ 3 }, { 3 })[0], 0.8f, 0.02f) << "an empty channel passes its input on";

        const auto saveDialog = chooseFromChannelMenu (0, 1, "^Save channel preset$");
        ASSERT_TRUE (saveDialog.isNotEmpty()) << home.logText();
        screenshot ("22-save-channel-preset");
        const auto preset = home.folder().getChildFile ("Desktop/Channel 1.zqcp");
        // The proposed name, on the desktop.
        ASSERT_TRUE (clickUntil (saveDialog, layout::fileDialogConfirmButton, [&] { return preset.existsAsFile(); }, 10));

        const auto loadDialog = chooseFromChannelMenu (2, 2, "^Load channel preset$");
        ASSERT_TRUE (loadDialog.isNotEmpty()) << home.logText();
        // The preset sorts before the desktop's folders. Both clicks are
        // given again until the question shows.
        juce::String question;
        ASSERT_TRUE (waitFor ([&] {
            clickIn (loadDialog, layout::firstFileInDialog);
            std::this_thread::sleep_for (std::chrono::milliseconds (500));
            screenshot ("23-load-channel-preset");
            clickIn (loadDialog, layout::fileDialogConfirmButton);
            question = findWindow (display.displayName(), "^Load channel preset\\?$", 10);
            return question.isNotEmpty();
        }, 60)) << home.logText();
        // A question that replaces plug-ins takes no Return: "Load" answers to its letter.
        keyUntil (question, "l", [&] { return windowGone ("^Load channel preset"); });
        EXPECT_NEAR (peaksThroughTheRack ({ 3 }, { 3 })[0], 1.6f, 0.05f) << "the first channel's chain, gain of 4 included";
        screenshot ("24-channel-preset-loaded");
    }

    // The rack grows to the eight channels of the show, mono and stereo,
    // each new one with a gain loaded through the picker and heard on the
    // outputs it took: the first free ones after those of the channels
    // before it.
    void theRackGrowsToEightChannels()
    {
        const bool stereo[] { true, false, true, false, false };
        for (int i = 0; i < 5; ++i)
        {
            ASSERT_TRUE (addChannel (3 + i, stereo[i])) << "channel " << 4 + i;
            ASSERT_TRUE (loadThroughPicker (3 + i, 0, gainPlugin)) << home.logText();
        }
        screenshot ("24b-eight-channels");

        const std::vector<int> newChannelsPorts { 4, 5, 6, 7, 8, 9, 10 };
        const auto peaks = peaksThroughTheRack (newChannelsPorts, newChannelsPorts);
        for (size_t i = 0; i < peaks.size(); ++i)
            EXPECT_NEAR (peaks[i], 0.4f, 0.02f) << "port " << newChannelsPorts[i] + 1 << "\n" << home.logText();
    }

    // The channel menu opens on a right click on a column's name; its items
    // are taken with the arrow keys (the header is skipped). A menu a
    // loaded machine showed late may have missed a key: it is closed and
    // chosen from again until the dialog the item opens shows.
    juce::String chooseFromChannelMenu (int column, int item, const juce::String& dialogTitle)
    {
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            activateWindow (display.displayName(), window);
            clickIn (window, layout::channelName (column), 3);
            std::this_thread::sleep_for (std::chrono::milliseconds (500));
            for (int i = 0; i < item; ++i)
            {
                xdotool ({ "key", "Down" });
                std::this_thread::sleep_for (std::chrono::milliseconds (200));
            }
            xdotool ({ "key", "Return" });
            const auto dialog = findWindow (display.displayName(), dialogTitle, 15);
            if (dialog.isNotEmpty())
                return dialog;
            xdotool ({ "key", "Escape" });
            xdotool ({ "key", "Escape" });
        }
        return {};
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

    // The close button asks before the program ends; the session has changes,
    // so the question offers to save them. Started again, the program offers
    // the session on its welcome panel and reopens it: the channels, their
    // chains with the plug-ins' state and the snapshots are as they were.
    void savedThroughTheQuitQuestionAndReopened()
    {
        ASSERT_TRUE (requestWindowClose (display.displayName(), (unsigned long) window.getLargeIntValue()));
        const auto question = findWindow (display.displayName(), "^Save changes before quitting\\?$", 30);
        ASSERT_TRUE (question.isNotEmpty()) << home.logText();
        screenshot ("25-save-before-quitting");
        // Three buttons: Return answers none of them, "Save" its first letter.
        keyUntil (question, "s", [&] { return ! running->isRunning(); });
        ASSERT_EQ (running->waitForExit (120), std::optional<int> (0)) << home.logText();

        const auto sessionFile = sessionFolder.getChildFile ("session.zqsn");
        EXPECT_TRUE (home.logText().contains ("Session saved: " + sessionFile.getFullPathName())) << home.logText();
        EXPECT_EQ (home.logsFolder().getChildFile ("last-open-session.txt").loadFileAsString(), sessionFile.getFullPathName())
            << "a clean exit leaves the last session named";
        const auto saved = juce::parseXML (sessionFile);
        ASSERT_NE (saved, nullptr);
        const auto* rack = saved->getChildByName ("Rack");
        const auto* snapshots = saved->getChildByName ("Snapshots");
        ASSERT_TRUE (rack != nullptr && snapshots != nullptr) << saved->toString();
        EXPECT_EQ (rack->getNumChildElements(), 8);
        EXPECT_EQ (snapshots->getNumChildElements(), 3);

        running = start();
        window = {};
        settings = {};
        ASSERT_TRUE (waitFor ([&] {
            const auto log = home.logText();
            return log.lastIndexOf ("MainWindow constructed OK") > log.lastIndexOf ("ZQCorvane shutting down");
        }, 120)) << home.logText();
        const auto panel = findWindow (display.displayName(), welcomeTitle);
        ASSERT_TRUE (panel.isNotEmpty()) << home.logText();
        screenshot ("26-welcome-offers-the-session");
        const int logBefore = home.logText().lastIndexOf ("MainWindow constructed OK");
        ASSERT_TRUE (clickUntil (panel, { layout::welcomePanelWidth / 2, layout::firstRecentSessionCentreY }, [&] {
            return home.logText().substring (logBefore).contains ("Session opened: " + sessionFile.getFullPathName());
        }, 30)) << home.logText().substring (logBefore);
        window = findWindow (display.displayName(), mainWindowTitle);
        ASSERT_TRUE (window.isNotEmpty());
        screenshot ("27-session-reopened");

        // As saved: the first channel's two gains, the first turned up to 4
        // (1.6), keyed by the stereo channel's input (0.8 more on the same
        // sample); the stereo channel's gain and NaN plug-in behind the NaN
        // guard, which is a setting and stays on.
        const auto peaks = peaksThroughTheRack ({ 0, 1, 2 }, { 0, 1, 2 });
        EXPECT_NEAR (peaks[0], 2.4f, 0.05f) << home.logText().substring (logBefore);
        EXPECT_EQ (peaks[1], 0.0f);
        EXPECT_EQ (peaks[2], 0.0f);
        // A click that reaches the window while it still settles after the
        // reopen is lost: each recall is clicked again until it is heard.
        // The snapshots were taken before the rack grew to eight channels,
        // so a recall asks before it removes the channels added since; the
        // engineer answers "Recall" (its letter: the question takes no Return).
        const auto recallUntilHeard = [&] (int index, float expected)
        {
            float peak = 0.0f;
            for (int attempt = 0; attempt < 3; ++attempt)
            {
                clickIn (window, snapshotButton (index));
                const auto question = findWindow (display.displayName(), "^Remove channels\\?$", 10);
                if (question.isNotEmpty())
                    keyUntil (question, "r", [&] { return windowGone ("^Remove channels\\?$"); });
                peak = firstOutputPeak();
                if (std::abs (peak - expected) <= 0.02f)
                    break;
            }
            return peak;
        };
        EXPECT_NEAR (recallUntilHeard (1, 0.8f), 0.8f, 0.02f) << "the second snapshot bypasses the first channel";
        EXPECT_NEAR (recallUntilHeard (2, 0.4f), 0.4f, 0.02f) << "the third bypasses its first slot";
        EXPECT_TRUE (running->isRunning());
    }

    // The settings window, brought back on screen with a page chosen. The
    // toolbar's Settings button brings it to the front, as the engineer
    // would: a click on the main window meanwhile (a notice's OK) raised
    // the main window over it. The program may have made the window anew
    // since it was last seen, so its id is looked up by its title each time.
    void openSettingsPage (juce::Point<int> tab)
    {
        // A notice that comes up just then takes the click, and its OK
        // raises the main window: the window is brought forward and the tab
        // clicked until it shows as the chosen one (in the page's colour).
        const bool chosen = waitFor ([&] {
            settings = clickUntilShown (window, layout::settingsButton, settingsTitle, 15);
            if (settings.isEmpty())
                return false;
            moveWindowTo (settings, { 450, 100 });
            std::this_thread::sleep_for (std::chrono::milliseconds (500));
            clickIn (settings, tab);
            return waitFor ([&] { return pixelOf (settings, { tab.x, 5 }) == layout::chosenTabColour; }, 3);
        }, 60);
        ASSERT_TRUE (settings.isNotEmpty()) << home.logText();
        ASSERT_TRUE (chosen) << "the settings page at x " << tab.x << " could not be chosen";
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
    }

    // A window's pixels in an area as text, to see whether they changed;
    // empty when the window is gone.
    juce::String pixelsOf (const juce::String& windowId, juce::Rectangle<int> area)
    {
        const auto capture = WindowCapture::ofWindow (display.displayName(), (unsigned long) windowId.getLargeIntValue());
        if (! capture.ok() || ! capture.image.getBounds().contains (area))
            return {};
        juce::MemoryOutputStream pixels;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                pixels.writeInt ((int) capture.image.getPixelAt (x, y).getARGB());
        return pixels.getMemoryBlock().toBase64Encoding();
    }

    // The settings window is moved off the rack, out of the way of the
    // clicks there, and kept at hand.
    void putSettingsAside()
    {
        moveWindowTo (settings, { 1750, 100 });
        std::this_thread::sleep_for (std::chrono::milliseconds (500));
    }

    // A safe toggle takes a first tap to arm and a second to act. A tap a
    // loaded machine missed leaves it armed at most, which lapses on its own
    // before the pair is given again; the pair is given until its effect is
    // heard on the first channel.
    bool confirmTapUntilHeard (juce::Point<int> where, float expectedPeak)
    {
        for (int attempt = 0; attempt < 4; ++attempt)
        {
            clickIn (window, where);
            std::this_thread::sleep_for (std::chrono::milliseconds (250));
            xdotool ({ "click", "1" });
            std::this_thread::sleep_for (std::chrono::milliseconds (300));
            if (std::abs (firstOutputPeak() - expectedPeak) < 0.02f)
                return true;
            std::this_thread::sleep_for (std::chrono::milliseconds (1500)); // longer than a toggle stays armed
        }
        return false;
    }

    // The snapshot bar runs along the bottom of the main window, 64 high
    // with a margin of 6: the capture button first, the snapshots after it.
    juce::Point<int> snapshotCaptureButton() { return { 6 + 22, windowSize (window).y - 64 + 6 + 25 }; }
    juce::Point<int> snapshotButton (int index)
    {
        return { 6 + 44 + 6 + 134 * index + 65, windowSize (window).y - 64 + 6 + 25 };
    }

    // A click on the capture button, given again until the new snapshot's
    // button shows (as the current one) where there was none.
    bool captureSnapshot (int index)
    {
        const auto before = pixelOf (window, snapshotButton (index));
        return clickUntil (window, snapshotCaptureButton(), [&] {
            const auto now = pixelOf (window, snapshotButton (index));
            return now.isNotEmpty() && now != before;
        });
    }

    // Moves a window to a place and waits for the window manager to take
    // the move, with a deadline. Not `windowmove --sync`, which waits with
    // no end for a move that does not take, as one that comes while the
    // window is still being placed. A move that comes then is taken for the
    // window's own corner, not its frame's.
    void moveWindowTo (const juce::String& windowId, juce::Point<int> place)
    {
        xdotool ({ "windowmove", windowId, juce::String (place.x), juce::String (place.y) });
        waitFor ([&] {
            return frameTopLeft (windowId) == place || clientArea (display.displayName(), windowId).getPosition() == place;
        }, 10);
    }

    // Where the frame the window manager put around a window begins on the
    // screen: the window's own place less the frame's left and top edges.
    juce::Point<int> frameTopLeft (const juce::String& windowId)
    {
        // "_NET_FRAME_EXTENTS(CARDINAL) = 1, 1, 20, 5": left, right, top, bottom.
        const auto edges = juce::StringArray::fromTokens (
            runOnDisplay (display.displayName(), { "xprop", "-id", windowId, "_NET_FRAME_EXTENTS" })
                .fromFirstOccurrenceOf ("=", false, false), ",", "");
        if (edges.size() != 4)
            return { -1, -1 };
        return clientArea (display.displayName(), windowId).getPosition()
               - juce::Point<int> (edges[0].trim().getIntValue(), edges[2].trim().getIntValue());
    }

    void closeIfOpen (const juce::String& title)
    {
        const auto open = findWindow (display.displayName(), title, 1);
        if (open.isNotEmpty())
            keyUntil (open, "Escape", [&] { return windowGone (title); });
    }

    // Keys that follow clicks on the main window: the framework gave the
    // keyboard to the last button or picker clicked, and Return clicked it
    // again (Mute All undone, Live Mode left) while an arrow re-routed a
    // channel whose picker had been used. They do only what the window's
    // own keys do.
    void strayKeysAfterClicks()
    {
        ASSERT_TRUE (captureSnapshot (0));

        ASSERT_TRUE (clickUntil (window, layout::muteAllSwitch, [&] { return muteAllShowsOn(); }));
        for (const char* keyName : { "Return", "space", "Return" })
        {
            key (window, keyName);
            std::this_thread::sleep_for (std::chrono::milliseconds (500));
            EXPECT_TRUE (muteAllShowsOn()) << keyName << " undid Mute All";
        }
        const auto peaks = peaksThroughTheRack ({ 0, 1, 2 }, { 0, 1, 2 });
        for (size_t i = 0; i < peaks.size(); ++i)
            EXPECT_LT (peaks[i], 0.01f) << "output " << i + 1 << " plays under Mute All";
        screenshot ("40-mute-all-after-return-space-return");
        ASSERT_TRUE (clickUntil (window, layout::muteAllSwitch, [&] { return ! muteAllShowsOn(); }));

        ASSERT_NO_FATAL_FAILURE (switchToLiveMode());
        const int logInLive = home.logText().length();
        key (window, "Return");
        EXPECT_FALSE (logSince (logInLive, "[PerformanceMode] switched to CONFIG", 3)) << "Return left Live Mode";
        screenshot ("41-still-live-after-return");

        // A page-turner pedal's arrow after the picker was used.
        const auto heard = firstOutputPeak();
        ASSERT_NEAR (heard, 0.2f, 0.02f);
        const auto connections = jackConnections();
        const int logBeforePicker = home.logText().length();
        clickIn (window, layout::inputPicker (0));
        std::this_thread::sleep_for (std::chrono::milliseconds (600));
        screenshot ("42-input-picker-open");
        for (const char* keyName : { "Escape", "Down" })
        {
            xdotool ({ "key", keyName });
            std::this_thread::sleep_for (std::chrono::milliseconds (400));
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (600));
        screenshot ("43-input-picker-after-escape-and-down");
        EXPECT_EQ (jackConnections(), connections);
        EXPECT_FALSE (home.logText().substring (logBeforePicker).contains ("[Routing]"))
            << home.logText().substring (logBeforePicker);
        EXPECT_NEAR (firstOutputPeak(), heard, 0.02f) << "the channel was re-routed";
    }

    // Every connection of the private server, as jack_lsp -c lists them.
    juce::String jackConnections()
    {
        return juce::String (runTool ({ "jack_lsp", "-c" }, { { "JACK_DEFAULT_SERVER", jack.name() } }, 30).output);
    }

    // An editor closed with the window manager's close button and opened
    // again once came back as an ordinary window: the next click on the rack
    // put it behind the main window, where it took the clicks meant for the
    // rack under it. It comes back above the rack, as a new editor opens.
    void editorOpenedAgainStaysAboveTheRack()
    {
        // The first channel's name follows its input while the rack named it.
        const juce::String editorTitle = "^" + gainPlugin + " +- +Channel .* / Slot 1$";
        auto editor = openEditor (editorTitle);
        ASSERT_TRUE (editor.isNotEmpty()) << home.logText();
        EXPECT_TRUE (windowStates (editor).contains ("_NET_WM_STATE_ABOVE")) << "a new editor: " << windowStates (editor);
        ASSERT_TRUE (requestWindowClose (display.displayName(), (unsigned long) editor.getLargeIntValue()));
        ASSERT_TRUE (waitForWindowGone (editorTitle)) << "the editor closes";

        editor = openEditor (editorTitle);
        ASSERT_TRUE (editor.isNotEmpty()) << home.logText();
        const auto editorArea = waitUntilStill (display.displayName(), editor);
        ASSERT_FALSE (editorArea.isEmpty());
        const auto mainArea = clientArea (display.displayName(), window);
        ASSERT_FALSE (editorArea.contains (mainArea.getPosition() + layout::emptyRackPlace)) << "not beside the editor";
        clickIn (window, layout::emptyRackPlace);
        std::this_thread::sleep_for (std::chrono::milliseconds (800));
        screenshot ("44-editor-opened-again-and-the-rack-clicked");
        EXPECT_TRUE (windowStates (editor).contains ("_NET_WM_STATE_ABOVE")) << windowStates (editor);
        EXPECT_TRUE (stackedAbove (display.displayName(), editor, window)) << "the rack's click put the editor behind it";

        // The rack beside it takes its clicks: an empty slot opens its picker.
        const auto picker = clickUntilShown (window, layout::slot (1, 2), "^Load into slot 3 - ", 15);
        EXPECT_TRUE (picker.isNotEmpty()) << home.logText();
        screenshot ("45-picker-beside-the-editor");
        closeIfOpen ("^Load into slot ");
        ASSERT_TRUE (requestWindowClose (display.displayName(), (unsigned long) editor.getLargeIntValue()));
        EXPECT_TRUE (waitForWindowGone (editorTitle));
    }

    // The states the window manager holds for a window (_NET_WM_STATE).
    juce::String windowStates (const juce::String& windowId)
    {
        return runOnDisplay (display.displayName(), { "xprop", "-id", windowId, "_NET_WM_STATE" });
    }

    // The server's process stopped the way a hung driver stops it: alive,
    // answering nothing. It is resumed at the end of the scope at the latest,
    // so a run that fails leaves no stopped server behind.
    class StoppedServer
    {
    public:
        explicit StoppedServer (const JackServer& s) : pid (s.processId()) { ::kill (pid, SIGSTOP); }
        ~StoppedServer() { ::kill (pid, SIGCONT); }

    private:
        pid_t pid;
    };

    bool showsNoAudio()
    {
        const auto capture = WindowCapture::ofWindow (display.displayName(), (unsigned long) window.getLargeIntValue());
        if (! capture.ok() || ! capture.image.getBounds().contains (layout::readoutSecondLine))
            return false;
        if (colourText (capture.image.getPixelAt (layout::dropsReadout.x, layout::dropsReadout.y)) != layout::noAudioColour)
            return false;
        for (int y = layout::readoutSecondLine.getY(); y < layout::readoutSecondLine.getBottom(); ++y)
            for (int x = layout::readoutSecondLine.getX(); x < layout::readoutSecondLine.getRight(); ++x)
                if (const auto c = capture.image.getPixelAt (x, y); c.getGreen() > 200 && c.getBlue() > 200)
                    return true; // white text on the red
        return false;
    }
    // Clicks Mute All once and tells whether it turned over within the time,
    // watched with the pointer left on it: the program asks where the
    // pointer is when it handles a click, so a pointer taken away before a
    // busy program got to the click would lose it, which no hand does.
    bool muteAllAnswersAClickWithin (double seconds)
    {
        const bool wasOn = muteAllShowsOn();
        clickIn (window, layout::muteAllSwitch);
        return waitFor ([&] { return muteAllLooksOn() != wasOn; }, seconds);
    }
    juce::String snapshotLook (int index)
    {
        return pixelsOf (window, juce::Rectangle<int> (120, 40).withCentre (snapshotButton (index)));
    }
    // Two snapshots of the first channel, as built and bypassed whole; the
    // first is recalled, so Space recalls the second.
    void twoSnapshotsWithTheFirstRecalled()
    {
        ASSERT_TRUE (captureSnapshot (0));
        ASSERT_TRUE (confirmTapUntilHeard (layout::channelBypass (0), 0.8f)) << home.logText();
        ASSERT_TRUE (captureSnapshot (1));
        ASSERT_TRUE (clickUntil (window, snapshotButton (0), [&] { return std::abs (firstOutputPeak() - 0.2f) < 0.02f; }));
    }

    // The server stops answering for 20 s without dying: within 3 s the
    // read-out says the rack has no audio, and Mute All and a recall by Space
    // show at once. Once the server answers again the rack is heard as the
    // stop left it: muted, and, Mute All off, with the second snapshot's
    // bypass.
    void serverStoppedForTwentySeconds()
    {
        // Dropped blocks turn the read-out red for a moment too: the stop
        // comes when none was dropped lately, and the read-out must stay red
        // for as long as it lasts.
        ASSERT_TRUE (waitFor ([&] { return ! showsNoAudio(); }, 30)) << home.logText();
        ASSERT_FALSE (muteAllShowsOn());
        const auto secondSnapshotBefore = snapshotLook (1);
        const int logBefore = home.logText().length();
        {
            const auto stoppedAt = std::chrono::steady_clock::now();
            const StoppedServer stopped (jack);
            EXPECT_TRUE (waitFor ([&] { return showsNoAudio(); }, 3)) << "no audio is not shown within 3 s\n"
                                                                         << home.logText().substring (logBefore);
            screenshot ("30-server-stopped");
            EXPECT_TRUE (muteAllAnswersAClickWithin (5)) << "Mute All did not answer";
            EXPECT_TRUE (muteAllShowsOn());
            key (window, "space");
            EXPECT_TRUE (waitFor ([&] { return snapshotLook (1) != secondSnapshotBefore; }, 5)) << "Space did not answer";
            screenshot ("31-muted-and-recalled-while-stopped");
            std::this_thread::sleep_until (stoppedAt + std::chrono::seconds (20));
            EXPECT_TRUE (showsNoAudio()) << "no audio is not shown for the whole stop";
        }
        ASSERT_TRUE (logSince (logBefore, "[AUDIO] Device recovered", 120)) << home.logText().substring (logBefore);
        EXPECT_LT (firstOutputPeak(), 0.01f) << "Mute All holds";
        EXPECT_TRUE (clickUntil (window, layout::muteAllSwitch, [&] { return std::abs (firstOutputPeak() - 0.8f) < 0.02f; }))
            << "the rack is not heard again with the second snapshot";
        screenshot ("32-server-answers-again");
    }

    // A plug-in stuck in its process call (the kit's faulty one, which lets
    // go after 30 s) holds the audio callback; the window answers meanwhile,
    // Mute All and a recall by Space among it.
    // It waits rather than spins: this program's audio thread is real-time on
    // the audio core, where a spin would silence every other test's rack.
    void pluginStuckInItsProcessCall()
    {
        ASSERT_TRUE (loadThroughPicker (1, 1, faultyPlugin)) << home.logText();
        const auto faultSetting = installedKit().getChildFile (faultyPlugin + ".vst3/Contents/x86_64-linux/zq-test-fault.txt");
        ASSERT_FALSE (muteAllShowsOn());
        const int logBefore = home.logText().length();
        ASSERT_TRUE (faultSetting.replaceWithText ("process:waitUntilPlayed"));
        const bool lost = logSince (logBefore, "[AUDIO] Device lost", 20);
        const bool answered = muteAllAnswersAClickWithin (5) && muteAllShowsOn();
        screenshot ("33-plugin-stuck-in-its-process-call");
        // Space recalls the first snapshot, taken before the stuck plug-in
        // was loaded: the recall shows, and changing that slot under the
        // block is refused, saying so.
        const auto firstSnapshotBefore = snapshotLook (0);
        key (window, "space");
        const bool recalled = waitFor ([&] { return snapshotLook (0) != firstSnapshotBefore; }, 5);
        const bool refused
            = logSince (logBefore, " not made: an audio block has been inside a plug-in's process call", 5);
        screenshot ("33b-recalled-while-a-plug-in-is-stuck");
        // A patchbay unplugs one of the rack's ports and plugs it back: Mute
        // All still answers after each, and so does the quit question.
        std::string waited;
        for (const auto* tool : { "jack_disconnect", "jack_connect" })
        {
            runJackTool ({ tool, "system:capture_1", "ZQCorvane:in_1" });
            if (! muteAllAnswersAClickWithin (3))
                waited += std::string ("Mute All after a ") + tool + "; ";
        }
        const juce::String quitQuestion = "^(Save changes before quitting\\?|Zantoq Engineer Corvane - Quit application\\?)$";
        requestWindowClose (display.displayName(), (unsigned long) window.getLargeIntValue());
        const auto question = findWindow (display.displayName(), quitQuestion, 3);
        if (question.isEmpty())
            waited += "the quit question; ";
        else
            keyUntil (question, "Escape", [&] { return windowGone (quitQuestion); });
        screenshot ("33c-quit-question-answered-while-a-plug-in-is-stuck");
        faultSetting.deleteFile();
        EXPECT_EQ (waited, "") << "did not answer within 3 s while a plug-in was stuck\n"
                               << home.logText().substring (logBefore);
        ASSERT_TRUE (lost) << home.logText().substring (logBefore);
        EXPECT_TRUE (answered) << "Mute All did not answer while a plug-in was stuck\n" << home.logText().substring (logBefore);
        EXPECT_TRUE (recalled) << "Space did not answer while a plug-in was stuck\n"
                               << home.logText().substring (logBefore);
        EXPECT_TRUE (refused) << home.logText().substring (logBefore);
        EXPECT_TRUE (logSince (logBefore, "[AUDIO] Device recovered", 120)) << home.logText().substring (logBefore);
        EXPECT_TRUE (clickUntil (window, layout::muteAllSwitch, [&] { return ! muteAllShowsOn(); }));
    }

    // Asked to quit while the server is stopped, the program asks about the
    // unsaved changes, saves them and ends within 10 s.
    void quitWhileTheServerIsStopped()
    {
        const auto sessionFile = sessionFolder.getChildFile ("session.zqsn");
        const int logBefore = home.logText().length();
        const StoppedServer stopped (jack);
        ASSERT_TRUE (waitFor ([&] { return showsNoAudio(); }, 10)) << home.logText().substring (logBefore);
        ASSERT_TRUE (requestWindowClose (display.displayName(), (unsigned long) window.getLargeIntValue()));
        const auto question = findWindow (display.displayName(), "^Save changes before quitting\\?$", 10);
        ASSERT_TRUE (question.isNotEmpty()) << home.logText().substring (logBefore);
        screenshot ("34-quit-while-stopped");
        // "Save" answers to its first letter.
        key (question, "s");
        EXPECT_EQ (running->waitForExit (10), std::optional<int> (0)) << home.logText().substring (logBefore);
        EXPECT_TRUE (home.logText().substring (logBefore).contains ("Session saved: " + sessionFile.getFullPathName()))
            << home.logText().substring (logBefore);
    }

    // The peaks of the rack's first three channels (mono, stereo, mono) on
    // their first outputs, each near what is expected.
    bool hearsChannels (float first, float second, float third)
    {
        const auto peaks = peaksThroughTheRack ({ 0, 1, 3 }, { 0, 1, 3 });
        return std::abs (peaks[0] - first) < 0.02f && std::abs (peaks[1] - second) < 0.02f
               && std::abs (peaks[2] - third) < 0.02f;
    }

    juce::String peaksText()
    {
        const auto peaks = peaksThroughTheRack ({ 0, 1, 3 }, { 0, 1, 3 });
        return juce::String (peaks[0]) + ", " + juce::String (peaks[1]) + ", " + juce::String (peaks[2]);
    }

    // On stage a mono channel is added after the first two: the snapshots,
    // taken before, are recalled on those two by Space, and the added
    // channel plays on as it is (no plug-in: what goes in comes out).
    void aChannelAddedInLiveModeAndSpace()
    {
        ASSERT_NO_FATAL_FAILURE (switchToLiveMode());

        ASSERT_TRUE (addChannel (2, false)) << home.logText();
        EXPECT_TRUE (waitFor ([&] { return noticeIsUp (display.displayName(), window); }, 30))
            << "adding the channel in Live Mode says what a recall does with it";
        screenshot ("40-channel-added-in-live-mode");
        EXPECT_TRUE (closeNotices (display.displayName(), window));

        const int logBefore = home.logText().length();
        keyUntil (window, "space", [&] { return std::abs (firstOutputPeak() - 0.8f) < 0.02f; });
        screenshot ("41-space-in-live-mode");
        EXPECT_TRUE (hearsChannels (0.8f, 0.4f, 0.8f)) << "the second snapshot bypasses the first channel: " << peaksText()
                                                       << "\n" << home.logText().substring (logBefore);
        EXPECT_TRUE (logSince (logBefore, "\"2. Snapshot 2\" recalled in Live Mode on the rack's first 2 channel(s)", 10))
            << home.logText().substring (logBefore);
    }

    // The first channel bypassed of its own (the snapshot), the others not:
    // Bypass All on, the first channel played again with its own BYPASS,
    // Bypass All off, and every channel has its own flag back; the first
    // channel's change by hand is lost.
    void bypassAllThenOneChannelByHandThenBypassAllOff()
    {
        ASSERT_TRUE (clickUntil (window, layout::bypassAllSwitch, [&] { return hearsChannels (0.8f, 0.8f, 0.8f); }, 15))
            << "Bypass All: " << peaksText();
        ASSERT_TRUE (confirmTapUntilHeard (layout::channelBypass (0), 0.2f)) << home.logText();
        screenshot ("42-bypass-all-and-the-first-channel-by-hand");
        EXPECT_TRUE (hearsChannels (0.2f, 0.8f, 0.8f)) << "Bypass All holds the others: " << peaksText();

        EXPECT_TRUE (clickUntil (window, layout::bypassAllSwitch, [&] { return hearsChannels (0.8f, 0.4f, 0.8f); }, 15))
            << "Bypass All off gives every channel its own flag: " << peaksText();
        screenshot ("43-bypass-all-off");
    }

    // The same, saved while Bypass All is on and one channel plays by hand,
    // quit, started again and reopened: Bypass All is on, and off it gives
    // every channel its own flag.
    void theSameThroughASaveAndReopen()
    {
        ASSERT_TRUE (clickUntil (window, layout::bypassAllSwitch, [&] { return hearsChannels (0.8f, 0.8f, 0.8f); }, 15))
            << "Bypass All: " << peaksText();
        ASSERT_TRUE (confirmTapUntilHeard (layout::channelBypass (0), 0.2f)) << home.logText();

        ASSERT_TRUE (requestWindowClose (display.displayName(), (unsigned long) window.getLargeIntValue()));
        const auto question = findWindow (display.displayName(), "^Save changes before quitting\\?$", 30);
        ASSERT_TRUE (question.isNotEmpty()) << home.logText();
        keyUntil (question, "s", [&] { return ! running->isRunning(); });
        ASSERT_EQ (running->waitForExit (120), std::optional<int> (0)) << home.logText();
        const auto sessionFile = sessionFolder.getChildFile ("session.zqsn");
        ASSERT_TRUE (home.logText().contains ("Session saved: " + sessionFile.getFullPathName())) << home.logText();

        running = start();
        window = {};
        ASSERT_TRUE (waitFor ([&] {
            const auto log = home.logText();
            return log.lastIndexOf ("MainWindow constructed OK") > log.lastIndexOf ("ZQCorvane shutting down");
        }, 120)) << home.logText();
        const auto panel = findWindow (display.displayName(), welcomeTitle);
        ASSERT_TRUE (panel.isNotEmpty()) << home.logText();
        const int logBefore = home.logText().lastIndexOf ("MainWindow constructed OK");
        ASSERT_TRUE (clickUntil (panel, { layout::welcomePanelWidth / 2, layout::firstRecentSessionCentreY }, [&] {
            return home.logText().substring (logBefore).contains ("Session opened: " + sessionFile.getFullPathName());
        }, 30)) << home.logText().substring (logBefore);
        window = findWindow (display.displayName(), mainWindowTitle);
        ASSERT_TRUE (window.isNotEmpty());
        screenshot ("44-reopened-with-bypass-all");

        EXPECT_TRUE (waitFor ([&] { return hearsChannels (0.8f, 0.8f, 0.8f); }, 30))
            << "reopened with Bypass All on: " << peaksText() << "\n" << home.logText().substring (logBefore);
        EXPECT_TRUE (clickUntil (window, layout::bypassAllSwitch, [&] { return hearsChannels (0.8f, 0.4f, 0.8f); }, 15))
            << "Bypass All off gives every channel its own flag: " << peaksText();
        screenshot ("45-reopened-bypass-all-off");
        EXPECT_TRUE (running->isRunning());
    }

    juce::File userPluginFolder = home.folder().getChildFile (".vst3");
    juce::File sessionFolder = home.folder().getChildFile ("Desktop/ZQ Corvane Sessions/Rehearsal");
    juce::String settings;
};

// The stages of a rehearsal in the order an engineer meets them, on one run
// of the program; each stage leaves screenshots in the test's output folder.
TEST_F (ShowRehearsal, FromFirstStartThroughTheShow)
{
    runFromStart ({
        { "first start to a rack that plays", [this] { firstStartToARackThatPlays(); } },
        { "snapshots recalled and Live Mode", [this] { snapshotsRecalledAndLiveMode(); } },
        { "JACK server lost and back", [this] { jackServerLostAndBack(); } },
        { "NaN plug-in during the show", [this] { nanPluginDuringTheShow(); } },
        { "settings pages on record", [this] { settingsPagesOnRecord(); } },
        { "user folder scanned from the plug-in manager", [this] { userFolderScannedFromThePluginManager(); } },
        { "editor that crashes", [this] { editorThatCrashes(); } },
        { "editor moved and a parameter changed", [this] { editorMovedAndAParameterChanged(); } },
        { "sidechain routed", [this] { sidechainRouted(); } },
        { "channel preset loaded into another channel", [this] { channelPresetLoadedIntoAnotherChannel(); } },
        { "the rack grows to eight channels", [this] { theRackGrowsToEightChannels(); } },
        { "saved through the quit question and reopened", [this] { savedThroughTheQuitQuestionAndReopened(); } },
    }, true, "rehearsal");
}

// Keys an engineer presses after clicks change nothing the window's own
// keys do not, and an editor opened again stays above the rack.
TEST_F (ShowRehearsal, StrayKeysChangeNothingAndAnEditorOpenedAgainStaysAboveTheRack)
{
    runFromStart ({
        { "first start to a rack that plays", [this] { firstStartToARackThatPlays(); } },
        { "stray keys after clicks", [this] { strayKeysAfterClicks(); } },
        { "editor opened again stays above the rack", [this] { editorOpenedAgainStaysAboveTheRack(); } },
    }, false);
}

// The audio server stops answering mid-show, and later a plug-in sticks in
// its process call: the rack says it has no audio, every control and the
// quit keep answering, and the rack is heard again once the server answers.
TEST_F (ShowRehearsal, AServerThatStopsAnsweringOrAStuckPluginLeavesTheWindowAnswering)
{
    // Its stop must come in a quiet spell of the read-out, which dropped
    // blocks turn red too: a server without real-time priority drops blocks
    // all the time on a machine loaded with other tests.
    rlimit realtime {};
    getrlimit (RLIMIT_RTPRIO, &realtime);
    if (geteuid() != 0 && realtime.rlim_cur == 0)
        GTEST_SKIP() << "needs a JACK server with real-time priority: root, or a user with a real-time allowance "
                        "(ulimit -r above 0, the audio group's)";
    ASSERT_TRUE (addToInstalledKit (faultyPlugin));
    runFromStart ({
        { "first start to a rack that plays", [this] { firstStartToARackThatPlays(); } },
        { "two snapshots with the first recalled", [this] { twoSnapshotsWithTheFirstRecalled(); } },
        { "server stopped for twenty seconds", [this] { serverStoppedForTwentySeconds(); } },
        { "plug-in stuck in its process call", [this] { pluginStuckInItsProcessCall(); } },
        { "quit while the server is stopped", [this] { quitWhileTheServerIsStopped(); } },
    }, false);
}

// On stage: a channel added in Live Mode, then Space recalls the next
// snapshot on the channels it was taken with; Bypass All, one channel's
// BYPASS by hand and Bypass All off give every channel its own flag back,
// and so does a save and reopen in between.
TEST_F (ShowRehearsal, OnStageAnAddedChannelAndTheGlobalSwitchesLeaveEveryChannelItsOwn)
{
    runFromStart ({
        { "first start to a rack that plays", [this] { firstStartToARackThatPlays(); } },
        { "two snapshots with the first recalled", [this] { twoSnapshotsWithTheFirstRecalled(); } },
        { "a channel added in Live Mode and Space", [this] { aChannelAddedInLiveModeAndSpace(); } },
        { "Bypass All, one channel by hand, Bypass All off", [this] { bypassAllThenOneChannelByHandThenBypassAllOff(); } },
        { "the same through a save and reopen", [this] { theSameThroughASaveAndReopen(); } },
    });
}
} // namespace
} // namespace zq::test
