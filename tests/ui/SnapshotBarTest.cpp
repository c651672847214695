// The snapshot bar on a real rack with test plug-ins and the real snapshot
// manager: capture and recall from its buttons, stepping with wrap-around,
// the context menu with its Live Mode locks and the rename dialog, reordering
// by dropping and by a real drag, scrolling with the drop marker, and a recall
// that rebuilds the whole rack under it.

#include "../engine/LoadRoadSupport.h"
#include "UiTestSupport.h"

#include "harness/HangDeadline.h"
#include "services/Alerts.h"
#include "services/PopupMenus.h"
#include "ui/widgets/ZQLookAndFeel.h"
#include "engine/SnapshotManager.h"
#include "ui/rack/SnapshotBar.h"
#include "uiharness/Screenshots.h"
#include "uiharness/UiTest.h"
#include "uiharness/XInput.h"

#include <cmath>

namespace zq::test
{
namespace
{
using Bounds = juce::Rectangle<int>;

// "BCA" -> { "B", "C", "A" }
juce::StringArray letters (const char* text)
{
    // Each character up to the terminating zero becomes a one-letter name, so "" gives an empty
    // list, which makeList turns into a manager with no snapshots at all.
    juce::StringArray list;
    for (const auto* letter = text; *letter != 0; ++letter)
        list.add (juce::String::charToString (*letter));
    return list;
}

// Alpha is not compared, and the tolerance holds per channel rather than for a sum: (250,200,10)
// against (255,205,3) differs by 5, 5 and 7, so it is near at 8 but not at 6.
bool isNear (juce::Colour a, juce::Colour b, int tolerance)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
           && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}

// Puts a SnapshotBar on its own SnapshotManager over the fixture's engine and Live Mode switch.
// Alerts and popup menus go to recorders, so dialogs, menus and their answers run without anyone
// at the screen.
class SnapshotBarTest : public LoadRoadFixture
{
protected:
    SnapshotBarTest()
    {
        // Set before the bar is built. It is cleared in the destructor only after the bar is gone,
        // and both happen before the member it points to is destroyed.
        juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel); // the program's fonts
        // The bar is built here rather than as a member initialiser, after snapshots exists and
        // the look and feel is in place. It is a unique_ptr so that a test can destroy it early or
        // replace it with a host.
        bar = std::make_unique<SnapshotBar> (snapshots, &mode);
    }

    ~SnapshotBarTest() override
    {
        // The bar goes before the default look and feel is unset, so the bar never outlives the
        // look and feel it was drawn with.
        bar.reset();
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    // A stereo channel with the Gain plug-in in its first slot.
    void buildRack()
    {
        // Expects an engine with no channels yet, so the new one is channel 0. An empty text from
        // load means the Gain plug-in is in slot 0.
        engine->addChannel (2);
        ASSERT_EQ (load (channel (0), 0, known ("ZQ Test Gain")).text, "");
    }

    // Null until buildRack has loaded the plug-in. setGain and gain both dereference it, so they
    // are only valid after buildRack.
    juce::AudioProcessor* gainPlugin() { return processorIn (channel (0), 0); }
    void setGain (float value) { gainPlugin()->getParameters()[0]->setValueNotifyingHost (value); }
    float gain() { return gainOf (*gainPlugin()); }

    // Snapshots named by the letters, each holding the running rack, with
    // the given one current (-1: none).
    void makeList (const char* list, int current)
    {
        // Captures each snapshot from whatever rack is running, so the content of all of them is
        // the same and only the names and their order differ.
        snapshots.clearSnapshots();
        for (const auto& name : letters (list))
            snapshots.captureSnapshot (name);
        // Since each capture becomes current, the only way to choose an arbitrary current index
        // (including -1) is a round trip through the manager's XML with currentIndex rewritten.
        // With no snapshots createXml may return null, so a bare root is built instead. Example:
        // ("BCA", 1) gives B, C, A with C current.
        auto xml = snapshots.createXml();
        if (xml == nullptr)
            xml = std::make_unique<juce::XmlElement> ("Snapshots");
        xml->setAttribute ("currentIndex", current);
        ASSERT_TRUE (snapshots.restoreFromXml (*xml));
        ASSERT_EQ (snapshots.getCurrentIndex(), current);
        // The bar updates from the manager's asynchronous messages, so each list is only usable
        // once the bar shows it.
        ASSERT_TRUE (barFollows());
    }

    juce::StringArray names() const
    {
        juce::StringArray list;
        for (int i = 0; i < snapshots.getNumSnapshots(); ++i)
            list.add (snapshots.getSnapshotName (i));
        return list;
    }

    juce::StringArray buttonTexts() const
    {
        juce::StringArray texts;
        for (int i = 0; i < bar->getNumSnapshotButtons(); ++i)
            texts.add (bar->getSnapshotButton (i)->getButtonText());
        return texts;
    }

    // The indexes of the buttons drawn as current.
    juce::Array<int> highlighted() const
    {
        juce::Array<int> list;
        for (int i = 0; i < bar->getNumSnapshotButtons(); ++i)
            if (bar->getSnapshotButton (i)->findColour (juce::TextButton::buttonColourId)
                == juce::Colour (SnapshotBar::currentButtonColour))
                list.add (i);
        return list;
    }

    // What the bar should show for the manager's list as it is now.
    juce::StringArray expectedTexts() const
    {
        juce::StringArray texts;
        for (int i = 0; i < snapshots.getNumSnapshots(); ++i)
            texts.add (juce::String (i + 1) + ".  " + snapshots.getSnapshotName (i));
        return texts;
    }

    juce::Array<int> expectedHighlight() const
    {
        const int current = snapshots.getCurrentIndex();
        // With no current snapshot (-1), no button should be highlighted.
        return current >= 0 ? juce::Array<int> { current } : juce::Array<int>();
    }

    // The bar learns of changes by the manager's asynchronous messages.
    bool barFollows()
    {
        // Pumps messages until the texts and the highlight both agree with the manager. It returns
        // false if they still differ when the 10000 limit given to runMessageLoopUntil runs out.
        return runMessageLoopUntil ([this] { return buttonTexts() == expectedTexts() && highlighted() == expectedHighlight(); },
                                    10000);
    }

    // A click as the framework delivers it (asynchronously).
    void click (juce::Button& button)
    {
        // triggerClick only posts the click, so the message loop has to run before the click's
        // effects can be checked.
        button.triggerClick();
        settleMessageLoop();
    }

    // Opens a snapshot's menu and chooses an item (0 dismisses it).
    void chooseFromMenu (int index, int itemId)
    {
        // The answer is queued before the menu opens, because the recorder answers the menu as
        // soon as showSnapshotMenu asks for it.
        menus->answerNextWith (itemId);
        bar->showSnapshotMenu (index);
    }

    bool dropAt (const juce::String& description, int x)
    {
        // y 30 lies within the 6..58 band of the viewport in the 64-pixel-high bar. The null
        // source stands for a drag from no component.
        return dropOnto (*bar, description, nullptr, { x, 30 });
    }

    // An x inside the gap before the button at this position (or after the
    // last one), in the bar's coordinates.
    int gapBefore (int position) const
    {
        // Valid only while the viewport is unscrolled. With the viewport at x 56 and buttons every
        // 134 pixels (130 wide plus a 4-pixel gap), gapBefore(3) = 56 + 402 - 2 = 456, two pixels
        // left of the fourth button. gapBefore(0) = 54 falls between the capture button and the
        // viewport.
        return bar->getViewport().getX() + position * SnapshotBar::buttonPitch - 2;
    }

    ZQLookAndFeel lookAndFeel;
    SnapshotManager snapshots { *engine };
    Alerts::Recorder alerts;
    // A pointer so that a test can reset it and let real menus open on screen.
    std::unique_ptr<PopupMenus::Recorder> menus = std::make_unique<PopupMenus::Recorder>();
    std::unique_ptr<SnapshotBar> bar;
};

//==============================================================================
// Capturing, recalling and stepping.

TEST_F (SnapshotBarTest, CapturesAndRecallsTheRackFromItsButtonsKeepingThePluginInstance)
{
    buildRack();
    EXPECT_EQ (bar->getNumSnapshotButtons(), 0);

    setGain (0.2f);
    // The default names count up from "Snapshot 1". The gain is changed between captures so that
    // each snapshot holds a different value.
    click (bar->getCaptureButton());
    setGain (0.7f);
    click (bar->getCaptureButton());
    ASSERT_TRUE (barFollows());
    EXPECT_EQ (buttonTexts(), juce::StringArray ({ "1.  Snapshot 1", "2.  Snapshot 2" }));
    EXPECT_EQ (highlighted(), juce::Array<int> { 1 }) << "a capture becomes current";

    // The pointer is held to prove later recalls change the parameter of the same instance rather
    // than reloading the plug-in.
    const auto* instance = gainPlugin();
    click (*bar->getSnapshotButton (0));
    EXPECT_FLOAT_EQ (gain(), 0.2f);
    EXPECT_EQ (gainPlugin(), instance) << "recalled in place";
    ASSERT_TRUE (barFollows());
    EXPECT_EQ (highlighted(), juce::Array<int> { 0 });

    // Current is 0 here, so "next" goes to 1 (gain 0.7), and a second "next" wraps back to 0 (gain
    // 0.2).
    click (bar->getNextButton());
    EXPECT_FLOAT_EQ (gain(), 0.7f);
    click (bar->getNextButton());
    EXPECT_FLOAT_EQ (gain(), 0.2f) << "wraps to the first";
    click (bar->getPreviousButton());
    EXPECT_FLOAT_EQ (gain(), 0.7f) << "wraps back to the last";
    EXPECT_EQ (gainPlugin(), instance);

    // Names need not stay unique: after a removal a capture repeats one.
    snapshots.removeSnapshot (0);
    click (bar->getCaptureButton());
    ASSERT_TRUE (barFollows());
    EXPECT_EQ (buttonTexts(), juce::StringArray ({ "1.  Snapshot 2", "2.  Snapshot 2" }));
}

TEST_F (SnapshotBarTest, ArrowsStepWithWrapAroundFromAnyCurrentSnapshot)
{
    // One channel is enough for captureSnapshot to have a rack to store. The cases only look at
    // indexes.
    engine->addChannel (1);
    const struct
    {
        const char* list;
        int current;
        bool next; // else "<"
        int expected; // -1: nothing recalled
    } cases[] = {
        { "ABCDE", -1, true, 0 },
        { "ABCDE", -1, false, 4 }, // from none, "<" gives the last
        { "ABCDE", 2, true, 3 },
        { "ABCDE", 2, false, 1 },
        { "ABCDE", 4, true, 0 },
        { "ABCDE", 0, false, 4 },
        { "A", -1, true, 0 },
        { "A", -1, false, 0 },
        { "A", 0, false, 0 },
        { "", -1, true, -1 },
        { "", -1, false, -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.list) + " from " + juce::String (c.current) + (c.next ? " next" : " previous"));
        makeList (c.list, c.current);
        click (c.next ? bar->getNextButton() : bar->getPreviousButton());
        EXPECT_EQ (snapshots.getCurrentIndex(), c.expected);
        EXPECT_TRUE (barFollows());
    }
}

TEST_F (SnapshotBarTest, ARecallThatRebuildsTheRackLeavesTheBarFollowingTheList)
{
    buildRack();
    setGain (0.3f);
    snapshots.captureSnapshot ("One channel");
    engine->addChannel (1);
    setGain (0.6f);
    snapshots.captureSnapshot ("Two channels");
    ASSERT_TRUE (barFollows());

    // Counts whole-rack rebuilds, separating them from recalls done in place.
    int replaced = 0;
    engine->onChannelListReplaced = [&] { ++replaced; };

    // Snapshot 0 holds one channel while two are running, so recalling it asks first and changes
    // nothing until the answer comes.
    click (*bar->getSnapshotButton (0));
    ASSERT_GT (alerts.size(), 0);
    ASSERT_EQ (alerts.last().title, "Remove channels?") << "the rebuild would remove the second channel";
    EXPECT_EQ (replaced, 0) << "nothing before the answer";
    ASSERT_TRUE (alerts.answerLast (0)); // "Recall"
    ASSERT_EQ (replaced, 1) << "the layout differs: the whole rack is rebuilt";
    ASSERT_TRUE (waitForPendingLoads());
    ASSERT_EQ (engine->channels.size(), 1u);
    EXPECT_FLOAT_EQ (gain(), 0.3f);
    ASSERT_TRUE (barFollows());
    EXPECT_EQ (buttonTexts(), juce::StringArray ({ "1.  One channel", "2.  Two channels" }));

    // Going from one channel back to two rebuilds the rack again without any question, since
    // nothing is removed. replaced reaches 2 without an answer being given.
    click (bar->getNextButton());
    EXPECT_EQ (replaced, 2);
    ASSERT_TRUE (waitForPendingLoads());
    EXPECT_EQ (engine->channels.size(), 2u);
    EXPECT_FLOAT_EQ (gain(), 0.6f);
    EXPECT_TRUE (barFollows());
}

//==============================================================================
// The context menu.

TEST_F (SnapshotBarTest, MenuOffersMovesOnlyWhereTheSnapshotCanGo)
{
    engine->addChannel (1);
    makeList ("ABC", 0);

    const struct
    {
        int index;
        bool left, right;
        const char* header;
    } cases[] = {
        { 0, false, true, "A" },
        { 1, true, true, "B" },
        { 2, true, false, "C" },
        { 5, true, false, "" }, // the list changed under the menu
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.index);
        chooseFromMenu (c.index, 0);
        // Each chooseFromMenu records one more menu, so the newest one is at size() - 1.
        const auto items = menus->items (menus->size() - 1);
        juce::StringArray texts;
        for (const auto& item : items)
        {
            texts.add (item.text);
            if (item.text == "Move left")
                EXPECT_EQ (item.enabled, c.left);
            else if (item.text == "Move right")
                EXPECT_EQ (item.enabled, c.right);
            else
                EXPECT_TRUE (item.enabled) << item.text;
        }
        EXPECT_EQ (texts, juce::StringArray ({ "Rename...", "Update with current rack state", "Move left", "Move right",
                                               "Remove" }));

        // "(none)" tells a menu without a section header apart from one whose header text is
        // empty, as in the index-5 case.
        juce::String header = "(none)";
        for (juce::PopupMenu::MenuItemIterator it (menus->last().menu); it.next();)
            if (it.getItem().isSectionHeader)
                header = it.getItem().text;
        EXPECT_EQ (header, c.header);
    }
    EXPECT_EQ (names(), juce::StringArray ({ "A", "B", "C" })) << "dismissing does nothing";
}

TEST_F (SnapshotBarTest, MenuRenamesMovesAndRemovesOutsideLiveMode)
{
    engine->addChannel (1);
    const struct
    {
        const char* name;
        int current;
        int index;
        int item;
        // A dialogButton of 1 picks Cancel, 0 picks OK. A name of only whitespace leaves the list
        // unchanged, and the entered name is trimmed.
        juce::StringArray typed; // answer of the rename dialog; empty: no dialog expected
        int dialogButton;
        juce::StringArray expected;
        int expectedCurrent;
    } cases[] = {
        { "rename trims", 1, 2, SnapshotBar::renameItem, { "  Encore \t" }, 0, { "A", "B", "Encore" }, 1 },
        { "blank name", 1, 2, SnapshotBar::renameItem, { "   " }, 0, letters ("ABC"), 1 },
        { "rename cancelled", 1, 2, SnapshotBar::renameItem, { "Encore" }, 1, letters ("ABC"), 1 },
        { "move left", 1, 1, SnapshotBar::moveLeftItem, {}, 0, letters ("BAC"), 0 },
        { "move right", 1, 1, SnapshotBar::moveRightItem, {}, 0, letters ("ACB"), 2 },
        // The current snapshot stays current when an earlier one goes.
        { "remove before current", 1, 0, SnapshotBar::removeItem, {}, 0, letters ("BC"), 0 },
        { "remove current", 1, 1, SnapshotBar::removeItem, {}, 0, letters ("AC"), -1 },
        { "remove after current", 1, 2, SnapshotBar::removeItem, {}, 0, letters ("AB"), 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        makeList ("ABC", c.current);
        // Cleared for each case so that the dialog and alert counts only cover this one. textSize
        // counts rename dialogs, size counts plain alerts.
        alerts.clear();
        chooseFromMenu (c.index, c.item);
        if (! c.typed.isEmpty())
        {
            ASSERT_EQ (alerts.textSize(), 1);
            const auto& dialog = alerts.lastText();
            EXPECT_EQ (dialog.title, "Rename snapshot");
            EXPECT_EQ (dialog.message, "New name:");
            ASSERT_EQ (dialog.fields.size(), 1u);
            EXPECT_EQ (dialog.fields[0].name, "name");
            EXPECT_EQ (dialog.fields[0].text, "C") << "holds the current name";
            EXPECT_EQ (dialog.buttons, juce::StringArray ({ "OK", "Cancel" }));
            ASSERT_TRUE (alerts.answerLastText (c.dialogButton, c.typed));
        }
        EXPECT_EQ (alerts.size(), 0) << "no alert outside Live Mode";

        EXPECT_EQ (names(), c.expected);
        EXPECT_EQ (snapshots.getCurrentIndex(), c.expectedCurrent);
        EXPECT_TRUE (barFollows());
    }

    // The single-snapshot case runs separately: with the list empty afterwards there is nothing
    // left to point at, so current becomes -1.
    makeList ("A", 0);
    chooseFromMenu (0, SnapshotBar::removeItem);
    EXPECT_EQ (snapshots.getNumSnapshots(), 0);
    EXPECT_EQ (snapshots.getCurrentIndex(), -1) << "removing the last one leaves none current";
    EXPECT_TRUE (barFollows());
}

TEST_F (SnapshotBarTest, UpdateStoresTheRunningRackAndKeepsNameAndCurrent)
{
    buildRack();
    setGain (0.2f);
    snapshots.captureSnapshot ("Verse");
    snapshots.captureSnapshot ("Chorus");
    ASSERT_TRUE (barFollows());

    for (bool live : { false, true }) // updating is never locked
    {
        SCOPED_TRACE (live ? "Live" : "Config");
        mode.setMode (live ? PerformanceMode::Live : PerformanceMode::Config);
        const float stored = live ? 0.9f : 0.5f;
        setGain (stored);
        // Current is Chorus (1) on the first pass and Verse (0) on the second, after the first
        // pass's click. Updating snapshot 0 must leave either one current.
        const int current = snapshots.getCurrentIndex();
        chooseFromMenu (0, SnapshotBar::updateItem);
        // The running gain is moved away from the stored value, so that the recall below can only
        // reach the stored value from the updated snapshot.
        setGain (0.1f);

        EXPECT_EQ (names(), juce::StringArray ({ "Verse", "Chorus" }));
        EXPECT_EQ (snapshots.getCurrentIndex(), current);
        click (*bar->getSnapshotButton (0));
        EXPECT_FLOAT_EQ (gain(), stored);
        EXPECT_EQ (alerts.size(), 0);
    }
}

TEST_F (SnapshotBarTest, LiveModeLocksRenameMoveRemoveAndADropWithANotice)
{
    engine->addChannel (1);
    mode.setMode (PerformanceMode::Live);

    const struct
    {
        int item;
        const char* feature;
    } cases[] = {
        { SnapshotBar::renameItem, "Renaming a snapshot" },
        { SnapshotBar::moveLeftItem, "Reordering snapshots" },
        { SnapshotBar::moveRightItem, "Reordering snapshots" },
        { SnapshotBar::removeItem, "Removing a snapshot" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.feature);
        // Rebuilt for each item so that every refusal starts from A, B, C with B current.
        makeList ("ABC", 1);
        alerts.clear();
        chooseFromMenu (1, c.item);
        ASSERT_EQ (alerts.size(), 1);
        EXPECT_EQ (alerts.last().title, "Locked in Live Mode");
        EXPECT_TRUE (alerts.last().notice) << "the rack keeps answering Space and Mute All";
        EXPECT_TRUE (alerts.last().message.startsWith (juce::String (c.feature) + " is locked while Live Mode is active."))
            << alerts.last().message;
        EXPECT_EQ (alerts.textSize(), 0) << "no rename dialog";
        EXPECT_EQ (names(), juce::StringArray ({ "A", "B", "C" }));
        EXPECT_EQ (snapshots.getCurrentIndex(), 1);
    }

    // The order Space steps through holds on stage: a drop begun before
    // Live Mode moves nothing either.
    alerts.clear();
    // In Config Mode this drop would give B, C, A, D. In Live Mode it still returns true (the bar
    // takes it) but only raises the lock notice.
    ASSERT_TRUE (dropAt ("zq-snapshot:0", gapBefore (3)));
    EXPECT_EQ (names(), juce::StringArray ({ "A", "B", "C" }));
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_TRUE (alerts.last().message.startsWith ("Reordering snapshots is locked")) << alerts.last().message;
}

TEST_F (SnapshotBarTest, ARenameAnsweredLateNeedsNeitherTheBarNorTheSameList)
{
    engine->addChannel (1);
    makeList ("ABC", 0);

    // Two dialogs are left open at once: one for C (index 2), then one for A (index 0).
    chooseFromMenu (2, SnapshotBar::renameItem);
    chooseFromMenu (0, SnapshotBar::renameItem);
    ASSERT_EQ (alerts.textSize(), 2);

    bar.reset(); // the window closed while the dialogs were open
    snapshots.removeSnapshot (2);

    // C was removed while its dialog was open, so "Gone" names nothing. The dialog for A still
    // renames it, even with the bar destroyed.
    ASSERT_TRUE (alerts.answerText (0, 0, { "Gone" }));
    ASSERT_TRUE (alerts.answerText (1, 0, { "Intro" }));
    EXPECT_EQ (names(), juce::StringArray ({ "Intro", "B" }));
}

TEST_F (SnapshotBarTest, ARenameAnsweredAfterLiveModeBeganRenamesNothing)
{
    engine->addChannel (1);
    makeList ("ABC", 0);
    chooseFromMenu (1, SnapshotBar::renameItem);
    ASSERT_EQ (alerts.textSize(), 1);

    // The dialog opened in Config Mode but is answered in Live Mode. The mode at the moment of the
    // answer decides, and the rename is refused with the usual notice.
    mode.setMode (PerformanceMode::Live);
    ASSERT_TRUE (alerts.answerLastText (0, { "Encore" }));
    ASSERT_EQ (alerts.size(), 1) << names().joinIntoString (",") << " live=" << (int) mode.isLive();
    EXPECT_EQ (alerts.last().title, "Locked in Live Mode");
    EXPECT_TRUE (alerts.last().message.startsWith ("Renaming a snapshot is locked while Live Mode is active."));
    EXPECT_EQ (names(), juce::StringArray ({ "A", "B", "C" }));
    // Back to Config Mode so that the fixture ends outside Live Mode.
    mode.setMode (PerformanceMode::Config);
}

//==============================================================================
// Reordering by dropping a snapshot button on the bar.

TEST_F (SnapshotBarTest, ADropMovesTheSnapshotToTheGapItLandsIn)
{
    engine->addChannel (1);
    const struct
    {
        const char* name;
        juce::String description;
        int x; // drop position in the bar
        const char* expected;
        int expectedCurrent;
    } cases[] = {
        { "first after the third", "zq-snapshot:0", gapBefore (3), "BCAD", 0 },
        { "first back onto its own gap", "zq-snapshot:0", gapBefore (0), "ABCD", 1 },
        { "first onto the gap after itself", "zq-snapshot:0", gapBefore (1), "ABCD", 1 },
        { "last to the front", "zq-snapshot:3", gapBefore (0), "DABC", 2 },
        { "second to the end", "zq-snapshot:1", gapBefore (4) + 20, "ACDB", 3 },
        { "left half of a button counts as the gap before it", "zq-snapshot:3",
          bar->getViewport().getX() + 2 * SnapshotBar::buttonPitch + 60, "ABDC", 1 },
        { "source beyond the list", "zq-snapshot:4", gapBefore (0), "ABCD", 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        makeList ("ABCD", 1);
        ASSERT_TRUE (dropAt (c.description, c.x));
        EXPECT_EQ (bar->getDropIndex(), -1) << "the marker goes with the drop";
        EXPECT_EQ (names(), letters (c.expected));
        EXPECT_EQ (snapshots.getCurrentIndex(), c.expectedCurrent) << "the current snapshot moves along";
        EXPECT_TRUE (barFollows());
    }

    EXPECT_FALSE (dropAt ("zq-slot", gapBefore (0))) << "other drags are not taken";
    EXPECT_FALSE (dropAt ("zq-chan-reorder", gapBefore (0)));
}

//==============================================================================
// Layout, scrolling and the drop marker.

TEST_F (SnapshotBarTest, LaysOutItsButtonsAndScrollsThemUnderTheDropMarker)
{
    // Traced from these bounds: 6-pixel margins, a 6-pixel gap around the viewport before and
    // after, and 3 pixels between the arrow buttons. The viewport runs from 56 to 1177.
    EXPECT_EQ (bar->getBounds(), Bounds (0, 0, 1280, 64));
    EXPECT_EQ (bar->getCaptureButton().getBounds(), Bounds (6, 6, 44, 52));
    EXPECT_EQ (bar->getViewport().getBounds(), Bounds (56, 6, 1121, 52));
    EXPECT_EQ (bar->getPreviousButton().getBounds(), Bounds (1183, 6, 44, 52));
    EXPECT_EQ (bar->getNextButton().getBounds(), Bounds (1230, 6, 44, 52));

    engine->addChannel (1);
    makeList ("ABCDEFGHIJKL", 4);
    auto& viewport = bar->getViewport();
    // 12 buttons at a pitch of 134, without a gap after the last one: 1608 - 4 = 1604, wider than
    // the 1121-pixel viewport.
    EXPECT_EQ (viewport.getViewedComponent()->getWidth(), 12 * 134 - 4);
    EXPECT_EQ (bar->getSnapshotButton (11)->getBounds(), Bounds (11 * 134, 0, 130, 50));
    EXPECT_TRUE (viewport.getHorizontalScrollBar().isVisible()) << "more than fit";
    EXPECT_FALSE (viewport.getVerticalScrollBar().isVisible());

    viewport.setViewPosition (300, 0);
    // 56 + 670 - 300 - 2 = 424: the gap before the sixth button, shifted left by the 300-pixel
    // scroll.
    const int fifthGap = 56 + 5 * 134 - 300 - 2;
    const juce::DragAndDropTarget::SourceDetails over (juce::var ("zq-snapshot:0"), nullptr, { fifthGap, 30 });
    bar->itemDragEnter (over);
    EXPECT_EQ (bar->getDropIndex(), 5);
    EXPECT_EQ (bar->getDropMarkerX(), fifthGap) << "follows the scrolled buttons";

    auto image = bar->createComponentSnapshot (bar->getLocalBounds(), true, 1.0f);
    EXPECT_TRUE (isNear (image.getPixelAt (fifthGap, 30), juce::Colour (SnapshotBar::dropMarkerColour), 8));
    EXPECT_EQ (image.getPixelAt (640, 0), juce::Colour (SnapshotBar::topLineColour));
    EXPECT_EQ (image.getPixelAt (640, 61), juce::Colour (SnapshotBar::backgroundColour));
    // x 65 is the middle of a 130-pixel button. The fifth button (E, current) is at 56 + 536 - 300
    // + 65 = 357, the fourth at 223, both sampled at row 8.
    const auto currentFace = image.getPixelAt (56 + 4 * 134 - 300 + 65, 8);
    const auto otherFace = image.getPixelAt (56 + 3 * 134 - 300 + 65, 8);
    EXPECT_GT (currentFace.getBlue(), otherFace.getBlue() + 60) << "the current snapshot is highlighted";
    saveSnapshot (*bar, "scrolled-with-marker");

    // Marker positions scrolled out of sight are not drawn.
    const juce::DragAndDropTarget::SourceDetails atStart (juce::var ("zq-snapshot:0"), nullptr, { 10, 30 });
    // x 10 maps to content x 10 - 56 + 300 = 254, in the right half of the second button (134 to
    // 264, middle 199), hence index 2. That gap would be drawn at 56 + 268 - 300 - 2 = 22, left of
    // the viewport.
    bar->itemDragMove (atStart);
    EXPECT_EQ (bar->getDropIndex(), 2);
    EXPECT_EQ (bar->getDropMarkerX(), -1) << "its gap is scrolled out to the left";
    viewport.setViewPosition (1000, 0); // as far as it goes: 1604 - 1121
    EXPECT_EQ (viewport.getViewPositionX(), 483);
    // x 1177 is the viewport's right edge and maps to content x 1177 - 56 + 483 = 1604, the end of
    // the list, hence index 12.
    const juce::DragAndDropTarget::SourceDetails atEnd (juce::var ("zq-snapshot:0"), nullptr, { 1177, 30 });
    bar->itemDragMove (atEnd);
    EXPECT_EQ (bar->getDropIndex(), 12);
    EXPECT_EQ (bar->getDropMarkerX(), 56 + 1604 - 483 + 2) << "just right of the last button";
    // Unscrolled, the end marker would be at 56 + 1604 + 2 = 1662, beyond the viewport's right
    // edge at 1177.
    viewport.setViewPosition (0, 0);
    EXPECT_EQ (bar->getDropMarkerX(), -1) << "the end of the list now lies beyond the viewport";
    image = bar->createComponentSnapshot (bar->getLocalBounds(), true, 1.0f);
    int yellow = 0;
    // Row 30 is scanned across the whole bar to show that no pixel of the marker colour is drawn
    // anywhere.
    for (int x = 0; x < image.getWidth(); ++x)
        yellow += isNear (image.getPixelAt (x, 30), juce::Colour (SnapshotBar::dropMarkerColour), 8) ? 1 : 0;
    EXPECT_EQ (yellow, 0);

    bar->itemDragExit (atEnd);
    EXPECT_EQ (bar->getDropIndex(), -1);
}

//==============================================================================
// Real mouse input on the X server.

// The bar inside a drag container, as the main component holds it.
class BarHost : public juce::Component,
                public juce::DragAndDropContainer
{
public:
    // A drag started by a snapshot button needs a DragAndDropContainer among its parents. The host
    // gives it one, sized to the bar.
    explicit BarHost (SnapshotBar& bar)
    {
        addAndMakeVisible (bar);
        setSize (bar.getWidth(), bar.getHeight());
    }
};

// Dismisses the popup menus that open while it exists, from inside their
// modal loop: it looks every 50 ms and dismisses whatever is open, until a
// menu has been open and none is any more.
class MenuDismissal : private juce::Timer
{
public:
    MenuDismissal() { startTimer (50); }
    ~MenuDismissal() override { stopTimer(); }

    bool menuWasOpenAndIsGone() const { return gone; }

private:
    // dismissAllActiveMenus reports whether any menu was open. The first tick that finds none
    // after one was seen marks the menu as gone and stops the timer.
    void timerCallback() override
    {
        if (juce::PopupMenu::dismissAllActiveMenus())
        {
            seen = true;
        }
        else if (seen)
        {
            gone = true;
            stopTimer();
        }
    }

    // seen stays false until a menu has been dismissed, so a tick before the right click arrives
    // cannot count as the menu being gone.
    bool seen = false, gone = false;
};

class SnapshotBarOnScreen : public SnapshotBarTest
{
protected:
    // A channel is added so that captures have a rack. The host takes the bar as its child, and
    // the bar's size gives the window its size.
    SnapshotBarOnScreen()
    {
        engine->addChannel (1);
        host = std::make_unique<BarHost> (*bar);
    }

    ~SnapshotBarOnScreen() override
    {
        // The host goes first, then the bar, both before the base destructor unsets the look and
        // feel.
        host.reset();
        bar.reset();
    }

    // The default offset (40, 25) lies inside a 130-by-50 button, away from its edges.
    juce::Point<int> onButton (int index, juce::Point<int> offset = { 40, 25 })
    {
        return screenPoint (*bar->getSnapshotButton (index), offset);
    }

    // True only while a drag started from the bar is running in the host's container.
    bool dragging() const { return host->isDragAndDropActive(); }

    std::unique_ptr<BarHost> host;
};

TEST_F (SnapshotBarOnScreen, AClickRecallsAndARealDragPastTheThresholdReorders)
{
    makeList ("ABCD", -1);
    ASSERT_TRUE (showAndFocus (*host));

    ASSERT_TRUE (XInput::click (onButton (1)));
    // Nothing was current (-1), so the click on the second button makes B current.
    ASSERT_TRUE (waitUntil ([&] { return snapshots.getCurrentIndex() == 1; }));
    ASSERT_TRUE (barFollows());

    // Five pixels (25 squared) start nothing; six (36) start the drag.
    const auto start = onButton (0);
    ASSERT_TRUE (XInput::mouseDown (start));
    for (int dx = 1; dx <= 5; ++dx)
        ASSERT_TRUE (XInput::moveTo (start + juce::Point<int> (dx, 0)));
    pumpMessages (100);
    EXPECT_FALSE (dragging()) << "within the threshold";
    ASSERT_TRUE (XInput::moveTo (start + juce::Point<int> (6, 0)));
    EXPECT_TRUE (waitUntil ([&] { return dragging(); })) << "past the threshold";

    // Over the gap after the third button, the marker shows there.
    const auto target = screenPoint (*bar, { gapBefore (3), 30 });
    // The pointer moves in 12 even steps with integer division, so the framework sees a path
    // instead of a jump.
    for (int step = 1; step <= 12; ++step)
        ASSERT_TRUE (XInput::moveTo (start + (target - start) * step / 12));
    EXPECT_TRUE (waitUntil ([&] { return bar->getDropIndex() == 3; }));
    saveWindowImage (*host, "dragging-first-after-third");
    ASSERT_TRUE (XInput::mouseUp());

    // A goes after C. B, current at 1, moves to 0 with it.
    ASSERT_TRUE (waitUntil ([&] { return names() == juce::StringArray ({ "B", "C", "A", "D" }); }));
    EXPECT_EQ (snapshots.getCurrentIndex(), 0) << "B stays current";
    EXPECT_EQ (bar->getDropIndex(), -1);
    EXPECT_TRUE (barFollows());
    saveWindowImage (*host, "after-drop");
}

// On stage a finger that slides on a snapshot button is a tap: it recalls
// on release and starts no drag; taken off the button, it is told that the
// order is locked, once.
TEST_F (SnapshotBarOnScreen, InLiveModeASlideIsATapAndADragMovesNothing)
{
    makeList ("ABCD", -1);
    mode.setMode (PerformanceMode::Live);
    ASSERT_TRUE (showAndFocus (*host));

    const auto start = onButton (1);
    ASSERT_TRUE (XInput::mouseDown (start));
    // Eight pixels, well past the six that start a drag in Config Mode, yet no drag starts.
    for (int dx = 1; dx <= 8; ++dx)
        ASSERT_TRUE (XInput::moveTo (start + juce::Point<int> (dx, 0)));
    pumpMessages (100);
    EXPECT_FALSE (dragging());
    ASSERT_TRUE (XInput::mouseUp());
    EXPECT_TRUE (waitUntil ([&] { return snapshots.getCurrentIndex() == 1; })) << "the slide recalled B";
    EXPECT_EQ (alerts.size(), 0) << "a tap is not refused";

    // From A across to gap 3: the press leaves its button, so it recalls nothing and the order
    // stays as it was. B remains current from the tap.
    const auto from = onButton (0);
    const auto target = screenPoint (*bar, { gapBefore (3), 30 });
    ASSERT_TRUE (XInput::mouseDown (from));
    for (int step = 1; step <= 12; ++step)
        ASSERT_TRUE (XInput::moveTo (from + (target - from) * step / 12));
    pumpMessages (100);
    EXPECT_FALSE (dragging());
    ASSERT_TRUE (XInput::mouseUp());
    pumpMessages (100);
    EXPECT_EQ (names(), juce::StringArray ({ "A", "B", "C", "D" }));
    EXPECT_EQ (snapshots.getCurrentIndex(), 1);
    ASSERT_EQ (alerts.size(), 1) << "told once";
    EXPECT_EQ (alerts.last().title, "Locked in Live Mode");
    EXPECT_TRUE (alerts.last().notice);
}

TEST_F (SnapshotBarOnScreen, ARightClickOpensTheRealMenuAndRecallsNothing)
{
    makeList ("ABC", 0);
    menus.reset(); // the menu on screen
    ASSERT_TRUE (showAndFocus (*host));

    // The menu runs modally inside the press and is dismissed from in
    // there, by a look every 50 ms for as long as a menu is open: one
    // dismissal at a set time is lost when a busy machine delivers the press
    // after it, and the menu's loop then never ends. Should a menu still
    // outlast its dismissals, the deadline ends the test naming that loop.
    const HangDeadline deadline (120, "the snapshot button's menu, opened by a right click and dismissed from "
                                      "inside its modal loop (PopupMenus::show),");
    const MenuDismissal dismissal;
    // The second argument selects X button 3, the right button, so the press opens the menu
    // without clicking the button.
    ASSERT_TRUE (XInput::click (onButton (2), 3));
    ASSERT_TRUE (waitUntil ([&] { return dismissal.menuWasOpenAndIsGone(); }));
    pumpMessages (200);
    // Snapshot 0 was current before the right click and still is: the menu's press did not recall
    // C.
    EXPECT_EQ (snapshots.getCurrentIndex(), 0) << "the button under the menu was not clicked";
    EXPECT_FALSE (dragging());

    // Elsewhere on the button: xdotool waits long for a move to where the pointer already is.
    ASSERT_TRUE (XInput::click (onButton (2, { 60, 20 })));
    EXPECT_TRUE (waitUntil ([&] { return snapshots.getCurrentIndex() == 2; })) << "a left click still recalls";
}
//==============================================================================
// The bar the main component makes works the engine's own snapshots and
// follows the engine's Live Mode.

class MainComponentSnapshotBar : public EngineWithWindowTest
{
};

TEST_F (MainComponentSnapshotBar, CapturesIntoTheEnginesListAndFollowsItsLiveMode)
{
    addChannels ({ 2 });
    MainComponent component (*engine);
    // The main component's bar is reached through its accessor. A null result from the cast would
    // mean another widget is there.
    auto* bar = dynamic_cast<SnapshotBar*> (component.getSnapshotBar());
    ASSERT_NE (bar, nullptr);
    auto& snapshots = engine->snapshotManager;

    // Both clicks are posted, so they only take effect once waitUntil pumps messages.
    bar->getCaptureButton().triggerClick();
    bar->getCaptureButton().triggerClick();
    ASSERT_TRUE (waitUntil ([&] { return bar->getNumSnapshotButtons() == 2; }));
    EXPECT_EQ (snapshots.getNumSnapshots(), 2);

    // Space steps through the same list the bar shows.
    ASSERT_TRUE (component.keyPressed (juce::KeyPress (juce::KeyPress::spaceKey), &component));
    // The recall happens inside keyPressed. Only the bar's highlight follows later through
    // messages.
    ASSERT_EQ (snapshots.getCurrentIndex(), 0);
    EXPECT_TRUE (waitUntil ([&] {
        return bar->getSnapshotButton (0)->findColour (juce::TextButton::buttonColourId)
               == juce::Colour (SnapshotBar::currentButtonColour);
    }));

    // The engine's own Live Mode, not a switch of the fixture's, locks the removal in the main
    // component's bar.
    engine->performanceMode.setMode (PerformanceMode::Live);
    PopupMenus::Recorder menus;
    menus.answerNextWith (SnapshotBar::removeItem);
    bar->showSnapshotMenu (0);
    EXPECT_EQ (snapshots.getNumSnapshots(), 2) << "locked on stage";
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts.last().title, "Locked in Live Mode");
}
} // namespace
} // namespace zq::test
