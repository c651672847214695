// Plug-in editor windows over a real rack with the kit's plug-ins: each
// editor kind opening beside the rack, the place and size kept on the node
// (across closing, reopening and a saved and reopened rack), placement on
// the displays, editors whose plug-in goes away under them, and editors
// that fail.

#include "../engine/RackTestSupport.h"
#include "UiTestSupport.h"

#include "services/Clock.h"
#include "services/DisplayList.h"
#include "services/FramedPlacement.h"
#include "services/WindowOwnership.h"
#include "engine/InternalProcessor.h"
#include "harness/CapturedLog.h"
#include "harness/ChildProcess.h"
#include "harness/InChildProcess.h"
#include "harness/JackTestClient.h"
#include "harness/ScopedEnvironmentVariable.h"
#include "harness/TestPlugins.h"
#include "harness/WindowManager.h"
#include "platform/NativeWindowGeometry.h"
#include "platform/WindowEventWake.h"
#include "ui/rack/PluginWindowList.h"
#include "uiharness/Screenshots.h"
#include "uiharness/UiTest.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zq::test
{
namespace
{
using Node = juce::AudioProcessorGraph::Node;

const juce::Rectangle<int> rackArea { 100, 50, 600, 500 };

// The rack on a made-up device, its editor windows in a list wired to it as
// the main component wires its own.
class EditorWindows : public RackFixture
{
public:
    void SetUp() override
    {
        juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypefaceName ("Liberation Sans");
        lastWindowActivityMs = 0;
        makeEngine (4, 4);
        engine->addChannel (2);
        engine->addChannel (2);
        wire (*engine, list);
    }

    static void wire (RackEngine& rack, PluginWindowList& windows)
    {
        windows.rackEngine = &rack;
        windows.hostBoundsProvider = [] { return rackArea; };
        rack.onPluginNodeRemoved = [&windows] (juce::AudioProcessorGraph::NodeID node, bool quarantined)
        { windows.closeWindowsForNode (node, quarantined); };
    }

protected:
    Node::Ptr load (int slot, const juce::String& plugin, int channelIndex = 0)
    {
        EXPECT_TRUE (insertTestPlugin (*engine, channelIndex, slot, plugin)) << plugin;
        return channel (channelIndex).getSlotNode (slot);
    }

    PluginWindow* open (const Node::Ptr& node, bool forceGeneric = false)
    {
        list.showWindowFor (node, forceGeneric, "");
        auto* window = list.findWindowFor (node->nodeID);
        if (window != nullptr)
            waitUntil ([window] { return xWindowId (*window) != 0 && window->isShowing(); });
        pumpMessages (100);
        return window;
    }

    CapturedLog log;
    PluginWindowList list;
};

// Stands for a plug-in whose code faulted (its editor is the generic one).
class StandIn : public InternalProcessor
{
public:
    StandIn()
        : InternalProcessor (BusesProperties().withInput ("In", juce::AudioChannelSet::stereo())
                                 .withOutput ("Out", juce::AudioChannelSet::stereo()))
    {
    }

    const juce::String getName() const override { return "Stand-in"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
};

bool isGeneric (PluginWindow& window)
{
    return dynamic_cast<juce::GenericAudioProcessorEditor*> (window.getContentComponent()) != nullptr;
}

TEST_F (EditorWindows, EachEditorKindOpensBesideTheRack)
{
    struct Case
    {
        juce::String plugin;
        bool forceGeneric;
        int width, height; // 0: the generic editor's own size
    };
    const Case cases[] = {
        { fixedEditorPlugin, false, 400, 200 }, // not resizable: its own size
        { smallEditorPlugin, false, 640, 400 }, // resizable: grown to the least size
        { wideEditorPlugin, false, 800, 400 },
        { noEditorPlugin, false, 0, 0 },        // no editor of its own: the generic one
        { smallEditorPlugin, true, 0, 0 },      // asked for the generic one
    };

    int slot = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.plugin + (c.forceGeneric ? " (generic)" : ""));
        const auto node = load (slot++, c.plugin);
        ASSERT_NE (node, nullptr);
        auto* window = open (node, c.forceGeneric);
        ASSERT_NE (window, nullptr);

        EXPECT_TRUE (log.contains ("[PluginWindow] Opening for node " + juce::String (node->nodeID.uid)
                                   + ". Host bounds from provider = 100 50 600 500 (empty=0)"))
            << log.text();
        EXPECT_EQ (window->getName(), c.plugin);
        EXPECT_EQ (isGeneric (*window), c.width == 0);
        if (c.width > 0)
        {
            EXPECT_EQ (window->getBounds().withZeroOrigin(), juce::Rectangle<int> (c.width, c.height));
        }
        EXPECT_EQ (window->getPosition(), juce::Point<int> (rackArea.getRight() + 8, rackArea.getY()));
        EXPECT_TRUE (log.contains ("[PluginWindow] anchor(last channel)=100 50 600 500 screenArea="
                                   + DisplayList::primary().userArea.toString() + " - placing at (708, 50)"))
            << log.text();
        EXPECT_TRUE (window->isAlwaysOnTop());
        EXPECT_FALSE (node->properties.contains (PluginWindow::xKey)) << "opening stores nothing";

        pumpMessages (500); // let the window draw before it is grabbed
        saveWindowImage (xWindowId (*window), c.plugin.replaceCharacter (' ', '_') + (c.forceGeneric ? "_generic" : ""));
        window->closeButtonPressed();
    }
}

TEST_F (EditorWindows, PlaceAndSizeAreKeptAcrossCloseAndReopen)
{
    Clock::Fake clock;
    const auto node = load (0, wideEditorPlugin);
    auto* window = open (node);
    ASSERT_NE (window, nullptr);

    window->setTopLeftPosition (300, 200);
    clock.advance (1000);
    ASSERT_TRUE (waitUntil ([window] { return ! window->isQuietTimerRunning(); })) << "the move's quiet period ends";
    window->setSize (900, 700);
    EXPECT_TRUE (window->isQuietTimerRunning()) << "a resize starts a quiet period as a move does";
    EXPECT_TRUE (window->isRedrawPaused());
    window->closeButtonPressed();
    EXPECT_FALSE (window->isVisible());
    EXPECT_EQ ((int) node->properties[PluginWindow::xKey], 300);
    EXPECT_EQ ((int) node->properties[PluginWindow::heightKey], 700);

    // Shown again: the same window where it was.
    list.showWindowFor (node, false, "Vox 1");
    EXPECT_EQ (list.findWindowFor (node->nodeID), window);
    EXPECT_EQ (window->getBounds(), juce::Rectangle<int> (300, 200, 900, 700));
    EXPECT_EQ (window->getName(), "Vox 1");

    // Made again for the same node: from the node's properties.
    list.closeWindowsForNode (node->nodeID);
    list.deleteClosedWindows();
    window = open (node);
    ASSERT_NE (window, nullptr);
    EXPECT_TRUE (log.contains ("[PluginWindow] Restoring saved pos (300, 200)")) << log.text();
    EXPECT_EQ (window->getBounds(), juce::Rectangle<int> (300, 200, 900, 700));
    // A saved and reopened rack brings the same properties to the new node
    // (see the rack state tests), so its window opens the same way.
}

TEST_F (EditorWindows, ASavedSizeAppliesToResizableEditorsOnly)
{
    struct Case
    {
        juce::String plugin;
        int width, height;
    };
    const Case cases[] = {
        { smallEditorPlugin, 900, 700 },
        { wideEditorPlugin, 900, 700 },
        { fixedEditorPlugin, 400, 200 }, // keeps its own size
    };
    int slot = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.plugin);
        const auto node = load (slot++, c.plugin);
        node->properties.set (PluginWindow::widthKey, 900);
        node->properties.set (PluginWindow::heightKey, 700);
        auto* window = open (node);
        ASSERT_NE (window, nullptr);
        EXPECT_EQ (window->getBounds().withZeroOrigin(), juce::Rectangle<int> (c.width, c.height));
    }
}

// While a window is dragged the other interface timers stay idle; 250 ms
// after the last move the window ends its quiet period and draws again.
TEST_F (EditorWindows, MovingAWindowKeepsTheInterfaceQuietUntilItRests)
{
    Clock::Fake clock;
    auto* window = open (load (0, fixedEditorPlugin));
    ASSERT_NE (window, nullptr);
    clock.advance (1000);
    ASSERT_TRUE (waitUntil ([window] { return ! window->isQuietTimerRunning(); })) << "the opening's quiet period ends";

    for (int step = 1; step <= 5; ++step)
    {
        window->setTopLeftPosition (700 + step * 10, 60);
        EXPECT_EQ (lastWindowActivityMs, clock.now());
        EXPECT_TRUE (isWindowActivityQuiet (clock.now()));
        EXPECT_TRUE (window->isRedrawPaused());
        EXPECT_TRUE (window->isQuietTimerRunning());
        clock.advance (100);
        pumpMessages (130); // ticks that find the last move too recent
        EXPECT_TRUE (window->isQuietTimerRunning());
    }
    EXPECT_EQ ((int) window->node->properties[PluginWindow::xKey], 750) << "every move is stored";

    clock.advance (250);
    ASSERT_TRUE (waitUntil ([window] { return ! window->isQuietTimerRunning(); }));
    EXPECT_FALSE (window->isRedrawPaused());
    EXPECT_FALSE (window->isPriorityLowered());
}

TEST_F (EditorWindows, PlacementOnTheDisplays)
{
    const auto main = juce::Rectangle<int> (0, 0, 1920, 1080);
    const auto second = juce::Rectangle<int> (1920, 0, 1280, 1024);
    struct Case
    {
        const char* what;
        bool secondDisplay, onSecondary;
        juce::Rectangle<int> host;
        juce::Point<int> saved; // {-99999, 0}: none
        juce::Point<int> expected;
    };
    const juce::Point<int> none { -99999, 0 };
    // The fixed editor is 400 x 200.
    const Case cases[] = {
        { "beside the host", false, false, { 100, 50, 600, 500 }, none, { 708, 50 } },
        { "pushed back from the right edge", false, false, { 1200, 900, 600, 500 }, none, { 1520, 880 } },
        { "no host: the main display's corner", false, false, {}, none, { 0, 0 } },
        { "centred on the second display", true, true, { 100, 50, 600, 500 }, none, { 1920 + 440, 412 } },
        { "the option without a second display", false, true, { 100, 50, 600, 500 }, none, { 708, 50 } },
        { "a saved position wins", true, true, { 100, 50, 600, 500 }, { 2000, 100 }, { 2000, 100 } },
        { "a saved position partly on a display: wholly on it", false, false, {}, { 1800, 1000 }, { 1520, 880 } },
        { "a saved position on a display that is gone", false, false, {}, { 2400, 300 }, { 1520, 300 } },
        { "far above and left of every display", false, false, {}, { -3000, -500 }, { 0, 0 } },
    };

    int slot = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::Array<DisplayList::Display> displays { DisplayList::makeDisplay (main, true) };
        if (c.secondDisplay)
            displays.add (DisplayList::makeDisplay (second, false));
        DisplayList::Fake fake (displays);

        const auto node = load (slot % 5, fixedEditorPlugin, slot / 5);
        ++slot;
        if (c.saved != none)
        {
            node->properties.set (PluginWindow::xKey, c.saved.x);
            node->properties.set (PluginWindow::yKey, c.saved.y);
        }
        list.openOnSecondaryDisplay = c.onSecondary;
        list.hostBoundsProvider = [host = c.host] { return host; };
        auto* window = open (node);
        ASSERT_NE (window, nullptr);
        EXPECT_EQ (window->getPosition(), c.expected);
        EXPECT_EQ ((int) node->properties.getWithDefault (PluginWindow::xKey, c.saved.x), c.saved.x)
            << "placing stores nothing";
    }
    EXPECT_TRUE (log.contains ("[PluginWindow] Saved pos (2400, 300) lies off every display - placing at (1520, 300)"))
        << log.text();
}

// Under a window manager the frame it adds counts: the editor's frame opens
// beside the rack with its top at the rack's (not over the toolbar above
// it), and wholly on screen at the display's right edge.
TEST_F (EditorWindows, UnderAWindowManagerTheFrameOpensWholeOnScreenBesideTheRack)
{
    const char* display = std::getenv ("DISPLAY");
    ASSERT_NE (display, nullptr);
    WindowManager manager (display);
    const auto screen = DisplayList::primary().userArea;

    // The program's main window is framed before any editor opens; the
    // editors take the frame the manager put around it.
    juce::DocumentWindow main ("main", juce::Colours::black, juce::DocumentWindow::closeButton);
    main.setUsingNativeTitleBar (true);
    main.setBounds (100, 100, 600, 400);
    ASSERT_TRUE (showAndFocus (main));
    ASSERT_TRUE (waitUntil ([&] { return ! WindowOwnership::frameOf (main).isEmpty(); }));

    const juce::Rectangle<int> hosts[] = { { 100, 50, 600, 500 }, { 1300, 60, 600, 900 } };
    int slot = 0;
    for (const auto host : hosts)
    {
        SCOPED_TRACE (host.toString());
        list.hostBoundsProvider = [host] { return host; };
        const auto node = load (slot++, fixedEditorPlugin);
        ASSERT_NE (node, nullptr);
        auto* window = open (node);
        ASSERT_NE (window, nullptr);

        const auto framed = [window] { return WindowOwnership::frameOf (*window).addedTo (window->getBounds()); };
        ASSERT_TRUE (runMessagesUntil ([&] { return ! WindowOwnership::frameOf (*window).isEmpty(); }, 20.0));
        const auto frame = WindowOwnership::frameOf (*window);
        const int outerWidth = 400 + frame.getLeftAndRight();
        const juce::Rectangle<int> expected (juce::jmin (host.getRight() + 8, screen.getRight() - outerWidth), host.getY(),
                                             outerWidth, 200 + frame.getTopAndBottom());
        EXPECT_TRUE (runMessagesUntil ([&] { return framed() == expected; }, 10.0))
            << "frame at " << framed().toString() << ", expected " << expected.toString();
        EXPECT_TRUE (screen.contains (framed()));
        window->closeButtonPressed();
    }
}

// Under a window manager an editor the engineer moved by its title bar,
// closed and opened again comes back where it was left, frame and all: the
// manager places a window that is shown again where it likes unless the
// window names its place, as a resizable one no longer does once moved.
TEST_F (EditorWindows, UnderAWindowManagerAMovedEditorReopensWhereItWasLeft)
{
    const char* display = std::getenv ("DISPLAY");
    ASSERT_NE (display, nullptr);
    WindowManager manager (display);

    // A main window over most of the screen leaves the manager no free
    // place of its own choosing near where the editor was left.
    juce::DocumentWindow main ("main", juce::Colours::black, juce::DocumentWindow::closeButton);
    main.setUsingNativeTitleBar (true);
    main.setBounds (100, 100, 1400, 760);
    ASSERT_TRUE (showAndFocus (main));
    ASSERT_TRUE (waitUntil ([&] { return ! WindowOwnership::frameOf (main).isEmpty(); }));

    int slot = 0;
    for (const auto& plugin : { smallEditorPlugin, fixedEditorPlugin })
    {
        SCOPED_TRACE (plugin);
        const auto node = load (slot++, plugin);
        ASSERT_NE (node, nullptr);
        auto* window = open (node);
        ASSERT_NE (window, nullptr);
        // Where the server has it, frame left out. The manager takes a move
        // to the frame's corner, as a drag by the title bar does.
        const auto placed = [window] {
            return platform::NativeWindowGeometry::of (xWindowId (*window)).value_or (juce::Rectangle<int>()).getPosition();
        };
        ASSERT_TRUE (runMessagesUntil ([&] { return placed() != juce::Point<int>(); }, 20.0));
        // A move before the window has stood where it opened is taken as the
        // manager's and undone: the user's drag comes once it stands.
        ASSERT_TRUE (runMessagesUntil ([&] { return ! window->isBeingPlaced(); },
                                       (FramedPlacement::framingDeadlineMs + FramedPlacement::framingGraceMs) / 1000.0 + 5.0));
        const auto opened = placed();
        ASSERT_TRUE (runTool ({ "xdotool", "windowmove", juce::String ((juce::int64) xWindowId (*window)).toStdString(),
                                "700", "300" },
                              {}, 30, [] { pumpMessages (5); })
                         .succeeded());
        ASSERT_TRUE (runMessagesUntil ([&] { return placed() != opened; }, 10.0));
        pumpMessages (300);
        const auto leftAt = placed();
        ASSERT_NE (leftAt, opened) << "the move was undone: still at " << leftAt.toString();
        // A click on the close button comes after the move's notice; closed
        // from here, the window must first have taken that notice in. The
        // engineer's pointer goes to the button first: its motion over the
        // window is what has the framework read a notice that an earlier
        // round trip to the display left waiting in the X library's queue.
        ASSERT_TRUE (runTool ({ "xdotool", "mousemove", std::to_string (leftAt.x + 40), std::to_string (leftAt.y + 40) },
                              {}, 30, [] { pumpMessages (5); })
                         .succeeded());
        ASSERT_TRUE (runMessagesUntil ([&] {
            platform::WindowEventWake::wake (xWindowId (*window));
            return window->getPosition() == leftAt;
        }, 10.0))
            << "the window never learnt of its move: it has itself at " << window->getPosition().toString()
            << ", the display at " << placed().toString() << ", left at " << leftAt.toString() << ", opened at "
            << opened.toString() << (window->isBeingPlaced() ? ", being placed" : "");

        window->closeButtonPressed();
        pumpMessages (500);
        list.showWindowFor (node, false, "");
        pumpMessages (1000); // the manager frames and places it
        EXPECT_TRUE (runMessagesUntil ([&] { return window->isShowing() && placed() == leftAt; }, 10.0))
            << "back at " << placed().toString() << ", left at " << leftAt.toString();
        window->closeButtonPressed();
    }
}

// The window states the window manager holds for a window (_NET_WM_STATE).
juce::String windowStates (const juce::Component& window)
{
    return juce::String (runTool ({ "xprop", "-id", std::to_string (xWindowId (window)), "_NET_WM_STATE" }, {}, 30,
                                  [] { pumpMessages (5); })
                             .output);
}

// The windows as the window manager stacks them, bottom first.
std::vector<unsigned long> managerStacking()
{
    const auto listed = runTool ({ "xprop", "-root", "_NET_CLIENT_LIST_STACKING" }, {}, 30, [] { pumpMessages (5); });
    std::vector<unsigned long> order;
    for (const auto& id : juce::StringArray::fromTokens (juce::String (listed.output).fromFirstOccurrenceOf ("#", false, false), ",", ""))
        order.push_back ((unsigned long) id.trim().substring (2).getHexValue64());
    return order;
}

bool managerStacksAbove (const juce::Component& upper, const juce::Component& lower)
{
    const auto order = managerStacking();
    const auto u = std::find (order.begin(), order.end(), xWindowId (upper));
    const auto l = std::find (order.begin(), order.end(), xWindowId (lower));
    return u != order.end() && l != order.end() && u > l;
}

// The manager forgets a window's state when it is hidden: an editor closed
// and opened again came back as an ordinary window, and the main window's
// next activation put it behind, where the framework, which still had it on
// top, gave it the clicks meant for the rack under it. Opened again it is
// above the main window, as a new one is, however often the main window is
// activated.
TEST_F (EditorWindows, UnderAWindowManagerAnEditorOpenedAgainStaysAboveTheMainWindow)
{
    const char* display = std::getenv ("DISPLAY");
    ASSERT_NE (display, nullptr);
    WindowManager manager (display);

    juce::DocumentWindow main ("main", juce::Colours::black, juce::DocumentWindow::closeButton);
    main.setUsingNativeTitleBar (true);
    main.setBounds (100, 100, 1400, 760);
    ASSERT_TRUE (showAndFocus (main));
    ASSERT_TRUE (waitUntil ([&] { return ! WindowOwnership::frameOf (main).isEmpty(); }));
    const auto activateMain = [&main] {
        return runTool ({ "xdotool", "windowactivate", "--sync", std::to_string (xWindowId (main)) }, {}, 30,
                        [] { pumpMessages (5); })
            .succeeded();
    };

    const auto node = load (0, smallEditorPlugin);
    ASSERT_NE (node, nullptr);
    auto* window = open (node);
    ASSERT_NE (window, nullptr);
    ASSERT_TRUE (runMessagesUntil ([&] { return ! WindowOwnership::frameOf (*window).isEmpty(); }, 20.0));
    // (That a new editor is above the main window is the rehearsal's to
    // show: the framework learnt the manager's names when it started, before
    // this test's manager, and says nothing here of a new window's stacking.)

    for (int round = 1; round <= 2; ++round)
    {
        SCOPED_TRACE ("opened again, round " + std::to_string (round));
        window->closeButtonPressed();
        ASSERT_TRUE (runMessagesUntil ([&] { return ! window->isShowing(); }, 10.0));
        pumpMessages (300);
        list.showWindowFor (node, false, "");
        ASSERT_TRUE (runMessagesUntil ([&] { return window->isShowing() && ! WindowOwnership::frameOf (*window).isEmpty(); }, 20.0));

        EXPECT_TRUE (runMessagesUntil ([&] { return windowStates (*window).contains ("_NET_WM_STATE_ABOVE"); }, 10.0))
            << windowStates (*window);

        ASSERT_TRUE (activateMain());
        pumpMessages (300);
        EXPECT_TRUE (runMessagesUntil ([&] { return managerStacksAbove (*window, main); }, 10.0))
            << "the main window's activation put the editor behind it";
    }
    window->closeButtonPressed();
}

// A busy window manager has been seen to move a window it has just framed
// to the screen's corner: a new editor is put back where it was placed,
// until it has stood there (the clock stands still here, so it never has).
TEST_F (EditorWindows, UnderAWindowManagerANewEditorMovedRightAfterFramingIsPutBack)
{
    const char* display = std::getenv ("DISPLAY");
    ASSERT_NE (display, nullptr);
    WindowManager manager (display);
    Clock::Fake clock;

    // The main window's frame tells the editor the frame it will get, so it
    // is framed where it was placed at once.
    juce::DocumentWindow main ("main", juce::Colours::black, juce::DocumentWindow::closeButton);
    main.setUsingNativeTitleBar (true);
    main.setBounds (100, 100, 1400, 760);
    ASSERT_TRUE (showAndFocus (main));
    ASSERT_TRUE (waitUntil ([&] { return ! WindowOwnership::frameOf (main).isEmpty(); }));

    const auto node = load (0, smallEditorPlugin);
    ASSERT_NE (node, nullptr);
    auto* window = open (node);
    ASSERT_NE (window, nullptr);
    const auto placed = [window] {
        return platform::NativeWindowGeometry::of (xWindowId (*window)).value_or (juce::Rectangle<int>()).getPosition();
    };
    // Framed, and put where it belongs once the frame is known: it stands.
    auto opened = placed();
    ASSERT_TRUE (runMessagesUntil ([&] {
        const auto before = placed();
        pumpMessages (1000);
        opened = placed();
        return opened != juce::Point<int>() && opened == before;
    }, 30.0));

    ASSERT_TRUE (runTool ({ "xdotool", "windowmove", juce::String ((juce::int64) xWindowId (*window)).toStdString(), "0", "0" },
                          {}, 30, [] { pumpMessages (5); })
                     .succeeded());
    ASSERT_TRUE (runMessagesUntil ([&] { return placed() != opened; }, 10.0)) << "the manager did not move it";
    // Back where it was placed. Without the main program around it, the
    // frame is learnt only from the editor itself, so where it first stood
    // and where it is put back may differ by the frame's edges.
    EXPECT_TRUE (runMessagesUntil ([&] {
        const auto offset = placed() - opened;
        return std::abs (offset.x) <= 2 && std::abs (offset.y) <= 30;
    }, 10.0)) << "left at " << placed().toString() << ", placed at " << opened.toString();
    window->closeButtonPressed();
}

// Closing runs plug-in code: it must not happen inside the engine's
// node-removed call, where the caller is in the middle of changing a slot.
TEST_F (EditorWindows, AnEditorWhosePluginIsReplacedOrRemovedIsHiddenAtOnceAndDeletedLater)
{
    auto first = load (0, smallEditorPlugin);
    juce::Component::SafePointer<PluginWindow> replacedWindow (open (first));
    ASSERT_NE (replacedWindow, nullptr);
    first = nullptr;

    load (0, wideEditorPlugin); // replaces it
    ASSERT_NE (replacedWindow, nullptr) << "not deleted inside the removal";
    EXPECT_FALSE (replacedWindow->isVisible());
    EXPECT_TRUE (list.windows.isEmpty());
    ASSERT_TRUE (waitUntil ([&] { return replacedWindow == nullptr; })) << "deleted a moment later";

    // A whole channel removed under open editors.
    const auto nodeA = load (0, fixedEditorPlugin, 1);
    const auto nodeB = load (3, "ZQ Test Gain", 1);
    juce::Component::SafePointer<PluginWindow> a (open (nodeA));
    juce::Component::SafePointer<PluginWindow> b (open (nodeB));
    ASSERT_NE (a, nullptr);
    ASSERT_NE (b, nullptr);
    ASSERT_TRUE (engine->removeChannel (1));
    EXPECT_TRUE (list.windows.isEmpty());
    ASSERT_TRUE (waitUntil ([&] { return a == nullptr && b == nullptr; }));

    // The replacing plug-in still plays and opens its editor.
    runBlock (128);
    EXPECT_NE (open (channel (0).getSlotNode (0)), nullptr);
}

// A plug-in taken out after a fault gets no further calls: its window is
// taken off the screen and left alive, and it gets no editor again.
TEST_F (EditorWindows, AQuarantinedPluginsEditorIsNeverDeletedNorOpenedAgain)
{
    // Not one of the kit's modules: a quarantined instance is never
    // destroyed, and a module whose instance outlives the test would be
    // unloaded under its own threads when the test process ends.
    ASSERT_TRUE (channel (0).insertPluginInstance (1, std::make_unique<StandIn>(), {}));
    const auto node = channel (0).getSlotNode (1);
    juce::Component::SafePointer<PluginWindow> window (open (node));
    ASSERT_NE (window, nullptr);

    channel (0).quarantineSlot (1);
    EXPECT_TRUE (list.windows.isEmpty());
    pumpMessages (300);
    ASSERT_NE (window, nullptr) << "never deleted";

    list.showWindowFor (node, false, "");
    EXPECT_TRUE (list.windows.isEmpty());
    EXPECT_TRUE (log.contains ("[PluginWindow] Not opening for node " + juce::String (node->nodeID.uid))) << log.text();
}

// The faulty plug-in's editor faulting after it opened, in each call that
// reaches it, one case per child process (a fault poisons its module). The
// editor is abandoned where it stands, never deleted (by us or by the
// framework), the slot quarantined, and the rack goes on.
struct EditorFaultCase
{
    const char* name;
    const char* fault;
    const char* logged; // what the log says the editor was doing
    void (*action) (PluginWindowList&, PluginWindow&);
};

void PrintTo (const EditorFaultCase& c, std::ostream* os)
{
    *os << c.name;
}

void closeAndDelete (PluginWindowList& windows, PluginWindow& window)
{
    windows.closeWindowsForNode (window.getNodeId());
    windows.deleteClosedWindows();
}

// As a user's resize arrives from the window system.
void resizeByUser (PluginWindowList&, PluginWindow& window)
{
    window.setSize (900, 700);
}

class EditorFault : public EditorWindows, public ::testing::WithParamInterface<EditorFaultCase>
{
protected:
    void SetUp() override
    {
        setenv ("ZQ_TEST_FAULT", "", 1);
        GTEST_FLAG_SET (death_test_style, "threadsafe");
        EditorWindows::SetUp();
    }

    void TearDown() override { setenv ("ZQ_TEST_FAULT", "", 1); }

    void expectTheEditorIsAbandoned (const EditorFaultCase& c)
    {
        const auto node = load (1, "ZQ Test Faulty");
        ASSERT_NE (node, nullptr);
        auto* window = open (node);
        ASSERT_NE (window, nullptr);
        auto* stats = statsOf ("ZQ Test Faulty");
        ASSERT_NE (stats, nullptr);
        // Editors made and dropped while it opened, and the one deleted (once)
        // when the fault is in its deletion.
        const int destroyed = stats->editorsDestroyed.load() + (c.action == closeAndDelete ? 1 : 0);

        setenv ("ZQ_TEST_FAULT", c.fault, 1);
        c.action (list, *window);
        pumpMessages (200);

        EXPECT_EQ (stats->editorsDestroyed.load(), destroyed) << "deleted once at most";
        // Its code ran into the fault once; a second deletion would run it
        // again, and fault again under the window list's own guard.
        EXPECT_EQ (log.countContaining ("crashed"), 1) << log.text();
        EXPECT_EQ (channel (0).getSlotNode (1), nullptr) << "the slot is quarantined";
        EXPECT_TRUE (list.isQuarantined (node->nodeID));
        EXPECT_EQ (list.findWindowFor (node->nodeID), nullptr);
        EXPECT_TRUE (log.contains ("[Watchdog] Editor for 'ZQ Test Faulty' crashed while " + juce::String (c.logged) + ": SEH: "
                                   "access violation - the plug-in is taken out of the rack; its editor is left alone."))
            << log.text();

        // Nothing of it is touched again: not on closing every window, not
        // on a new request for its editor.
        list.closeAll();
        list.deleteClosedWindows();
        list.showWindowFor (node, false, "");
        pumpMessages (200);
        EXPECT_EQ (stats->editorsDestroyed.load(), destroyed);
        EXPECT_EQ (log.countContaining ("crashed"), 1) << log.text();
        EXPECT_TRUE (list.windows.isEmpty());
        runBlock (128);
    }
};

TEST_P (EditorFault, TheEditorIsLeftAloneAndItsSlotQuarantined)
{
    const auto c = GetParam();
    EXPECT_EXIT (runChecksAndExit ([&] { expectTheEditorIsAbandoned (c); }), ::testing::ExitedWithCode (0), "");
}

const EditorFaultCase editorFaultCases[] = {
    { "WhileItIsDestroyed", "editorDestroy:null", "closing", &closeAndDelete },
    { "WhileTheUserResizesItsWindow", "editorResize:null", "sizing its view", &resizeByUser },
};

INSTANTIATE_TEST_SUITE_P (AfterOpening, EditorFault, ::testing::ValuesIn (editorFaultCases),
                          [] (const auto& info) { return std::string (info.param.name); });

// The faulty plug-in's editor failing, on the real engine and server, while
// a client plays through the rack.
class FaultingEditor : public EngineWithWindowTest
{
protected:
    void SetUp() override
    {
        EngineWithWindowTest::SetUp();
        addChannels ({ 2 });
        EditorWindows::wire (engine->rackEngine, list);
    }

    void TearDown() override
    {
        engine->rackEngine.onPluginNodeRemoved = {};
        EngineWithWindowTest::TearDown();
    }

    // The peak the rack's first output carries of a steady signal.
    float outputPeak (JackTestClient& client)
    {
        client.startRecording();
        EXPECT_TRUE (client.waitForRecording (30.0));
        return client.recordedPeak (0);
    }

    PluginWindowList list;
};

TEST_F (FaultingEditor, AnExceptionFallsBackToTheGenericEditorAndAFaultQuarantinesTheSlot)
{
    ASSERT_NE (engine->deviceManager.getCurrentAudioDevice(), nullptr);
    auto& rack = engine->rackEngine;
    ASSERT_TRUE (insertTestPlugin (rack, 0, 0, "ZQ Test Faulty"));
    ASSERT_TRUE (insertTestPlugin (rack, 0, 1, "ZQ Test Faulty"));

    JackTestClient client (server.name(), 2, 2, 0.5);
    const auto ins = client.findPorts ("ZQCorvane:in_", false);
    const auto outs = client.findPorts ("ZQCorvane:out_", true);
    ASSERT_GE (ins.size(), 2u);
    ASSERT_GE (outs.size(), 2u);
    for (int ch = 0; ch < 2; ++ch)
    {
        client.setSignal (ch, std::vector<float> (256, 0.25f), true);
        ASSERT_TRUE (client.connect (client.outputPort (ch), ins[(size_t) ch]));
        ASSERT_TRUE (client.connect (outs[(size_t) ch], client.inputPort (ch)));
    }
    ASSERT_GT (outputPeak (client), 0.1f) << "the rack plays";

    {
        ScopedEnvironmentVariable fault ("ZQ_TEST_FAULT", "editor:exception");
        const auto node = channel (0).getSlotNode (0);
        list.showWindowFor (node, false, "");
        auto* window = list.findWindowFor (node->nodeID);
        ASSERT_NE (window, nullptr);
        EXPECT_TRUE (isGeneric (*window));
        EXPECT_TRUE (window->isVisible());
        EXPECT_TRUE (log.contains ("[Watchdog] Native editor for 'ZQ Test Faulty' crashed: ")) << log.text();
        EXPECT_TRUE (log.contains (" - falling back to the generic editor.")) << log.text();
        EXPECT_NE (channel (0).getSlotNode (0), nullptr) << "an exception costs the editor only";
    }
    {
        ScopedEnvironmentVariable fault ("ZQ_TEST_FAULT", "editor:null");
        const auto node = channel (0).getSlotNode (1);
        list.showWindowFor (node, false, "");
        EXPECT_EQ (list.findWindowFor (node->nodeID), nullptr) << "no window";
        EXPECT_EQ (channel (0).getSlotNode (1), nullptr) << "the slot is quarantined";
        EXPECT_TRUE (list.isQuarantined (node->nodeID));
        EXPECT_TRUE (log.contains ("the plug-in is taken out of the rack; no editor is opened.")) << log.text();
        list.showWindowFor (node, false, "");
        EXPECT_EQ (list.findWindowFor (node->nodeID), nullptr);
    }

    EXPECT_GT (outputPeak (client), 0.1f) << "the rack still plays";
    saveScreenImage ("after_the_faults");
}
} // namespace
} // namespace zq::test
