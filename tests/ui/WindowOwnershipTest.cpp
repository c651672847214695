// Dialogs, alerts and panels under a real window manager (openbox): they stay
// above the window they belong to when the user clicks that window, they open
// centred over it, and they open whole on its display.

#include "services/Alerts.h"
#include "services/Clock.h"
#include "services/DisplayList.h"
#include "services/FileChoosers.h"
#include "services/FramedPlacement.h"
#include "services/TopLevelWindowRegistry.h"
#include "ui/session/WelcomeSessionPanel.h"
#include "services/WindowOwnership.h"
#include "harness/ChildProcess.h"
#include "harness/TestDisplay.h"
#include "harness/WindowCapture.h"
#include "harness/WindowManager.h"
#include "platform/NativeWindowGeometry.h"
#include "ui/settings/HelpMenu.h"
#include "ui/settings/HelpWindow.h"
#include "uiharness/Screenshots.h"
#include "uiharness/UiTest.h"
#include "uiharness/XInput.h"

#include <cstdlib>
#include <memory>
#include <vector>

// Last: Xlib defines macros (None, Status) that clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zq::test
{
namespace
{
using Bounds = juce::Rectangle<int>;

// The managed windows, bottom first, as the window manager stacks them.
std::vector<unsigned long> stackingOrder()
{
    std::vector<unsigned long> order;
    Display* display = XOpenDisplay (TestDisplay::name().c_str());
    if (display == nullptr)
        return order;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom stacking = XInternAtom (display, "_NET_CLIENT_LIST_STACKING", False);
    if (XGetWindowProperty (display, DefaultRootWindow (display), stacking, 0, 1024, False, XA_WINDOW, &type, &format,
                            &count, &after, &data)
            == Success
        && data != nullptr && format == 32)
    {
        const auto* windows = reinterpret_cast<const unsigned long*> (data);
        order.assign (windows, windows + count);
    }
    if (data != nullptr)
        XFree (data);
    XCloseDisplay (display);
    return order;
}

// The window that window says it belongs to (WM_TRANSIENT_FOR), or 0.
unsigned long transientFor (unsigned long window)
{
    Display* display = XOpenDisplay (TestDisplay::name().c_str());
    if (display == nullptr)
        return 0;
    Window owner = 0;
    if (XGetTransientForHint (display, (Window) window, &owner) == 0)
        owner = 0;
    XCloseDisplay (display);
    return (unsigned long) owner;
}

// Whether the manager stacks upper above lower (both managed).
bool stackedAbove (unsigned long upper, unsigned long lower)
{
    const auto order = stackingOrder();
    const auto u = std::find (order.begin(), order.end(), upper);
    const auto l = std::find (order.begin(), order.end(), lower);
    return u != order.end() && l != order.end() && u > l;
}

// What the server and the manager say of a window, for a failure message.
std::string serverView (unsigned long window)
{
    const auto id = std::to_string (window);
    return runChild ({ "xprop", "-id", id, "_NET_FRAME_EXTENTS", "WM_STATE", "_NET_WM_STATE" }, {}, 10, [] { pumpMessages (5); }).output
           + runChild ({ "xwininfo", "-id", id }, {}, 10, [] { pumpMessages (5); }).output;
}

class Owner final : public juce::DocumentWindow
{
public:
    static inline const juce::Colour fill { 0xffd02020 };

    explicit Owner (Bounds bounds) : juce::DocumentWindow ("Owner window", fill, juce::DocumentWindow::allButtons, true)
    {
        setUsingNativeTitleBar (true);
        setBounds (bounds);
    }

    void closeButtonPressed() override {}

    FramedPlacement placement;
};

class WindowOwnershipTest : public UiTest
{
protected:
    void SetUp() override { manager = std::make_unique<WindowManager> (TestDisplay::name()); }

    // A window of the program, framed and placed by the manager, focused.
    std::unique_ptr<Owner> showOwner (Bounds bounds)
    {
        auto owner = std::make_unique<Owner> (bounds);
        EXPECT_TRUE (showAndFocus (*owner));
        // Held where it was asked to be, as the program's main window is.
        owner->placement.place (*owner, bounds);
        EXPECT_TRUE (waitUntil ([&] {
            return ! WindowOwnership::frameOf (*owner).isEmpty()
                   && platform::NativeWindowGeometry::of (xWindowId (*owner)) == std::optional<Bounds> (bounds);
        })) << "the manager never framed the window where it was asked to be: " << owner->getBounds().toString()
            << "\n" << serverView (xWindowId (*owner));
        pumpMessages (200);
        return owner;
    }

    static juce::Component* newestModal() { return juce::Component::getCurrentlyModalComponent(); }

    std::unique_ptr<WindowManager> manager;
};

TEST_F (WindowOwnershipTest, AnAlertStaysAboveItsOwnerWhenTheOwnerIsClicked)
{
    auto owner = showOwner ({ 200, 150, 1200, 700 });
    Alerts::show ({ juce::MessageBoxIconType::WarningIcon, "Stays on top", "Click the window behind me.", { "OK" }, {} });
    auto* alert = newestModal();
    ASSERT_NE (alert, nullptr);
    ASSERT_TRUE (waitUntil ([&] { return alert->isShowing() && stackedAbove (xWindowId (*alert), xWindowId (*owner)); }))
        << "the alert never came up above its owner";
    EXPECT_EQ (transientFor (xWindowId (*alert)), xWindowId (*owner)) << "the manager was not told whose alert it is";

    // Put right once the window manager has framed it (later under load).
    EXPECT_TRUE (waitUntil ([&]
    { return alert->getBounds().getCentre().getDistanceFrom (owner->getScreenBounds().getCentre()) <= 1; }))
        << "alert at " << alert->getBounds().toString() << ", owner at " << owner->getScreenBounds().toString();

    saveScreenImage ("alert-over-owner");

    // The user clicks the blocked window, away from the alert.
    ASSERT_TRUE (XInput::click (screenPoint (*owner, { 40, 40 })));
    pumpMessages (500);

    EXPECT_TRUE (alert->isShowing());
    EXPECT_TRUE (stackedAbove (xWindowId (*alert), xWindowId (*owner))) << "the owner was raised over its alert";

    // What the user sees: the alert, not the owner's red, where the alert is.
    const auto screen = WindowCapture::ofScreen (TestDisplay::name());
    ASSERT_TRUE (screen.ok()) << screen.error;
    saveScreenImage ("alert-after-click-on-owner");
    const auto centre = alert->getBounds().getCentre();
    EXPECT_NE (screen.image.getPixelAt (centre.x, centre.y).getARGB(), Owner::fill.getARGB())
        << "the owner covers its alert";
    alert->exitModalState (0);
}

TEST_F (WindowOwnershipTest, ADialogKeptByTheRegistryOpensCentredOverItsOwnerAndAboveIt)
{
    auto owner = showOwner ({ 100, 100, 1500, 900 });
    TopLevelWindowRegistry windows;
    auto* help = HelpWindow::launch (windows);
    ASSERT_NE (help, nullptr);
    ASSERT_TRUE (waitUntil ([&] { return help->isShowing() && stackedAbove (xWindowId (*help), xWindowId (*owner)); }));
    EXPECT_EQ (transientFor (xWindowId (*help)), xWindowId (*owner));
    // Put right once the window manager has framed it (later under load).
    EXPECT_TRUE (waitUntil ([&]
    { return help->getScreenBounds().getCentre().getDistanceFrom (owner->getScreenBounds().getCentre()) <= 1; }))
        << "help at " << help->getScreenBounds().toString() << ", owner at " << owner->getScreenBounds().toString();

    ASSERT_TRUE (XInput::click (screenPoint (*owner, { 40, 40 })));
    pumpMessages (500);
    EXPECT_TRUE (stackedAbove (xWindowId (*help), xWindowId (*owner)));
    saveScreenImage ("help-over-owner");

    // A quit with it open deletes it with the other windows (before the
    // engine), not leaving it to the framework's leak report.
    juce::Component::SafePointer<juce::Component> safeHelp (help);
    EXPECT_TRUE (windows.contains (help));
    windows.closeAll();
    EXPECT_EQ (safeHelp, nullptr);
    EXPECT_EQ (newestModal(), nullptr);
}

// The start-up choice: framed like any dialog, centred over the main window
// and kept above it when a second start brings the main window forward.
TEST_F (WindowOwnershipTest, TheWelcomePanelIsFramedCentredAndStaysAboveTheMainWindow)
{
    auto owner = showOwner ({ 300, 120, 1300, 800 });
    juce::AudioDeviceManager devices;
    int result = -1;
    auto* panel = WelcomeSessionPanel::show ({}, [&result] (int r, juce::String) { result = r; }, devices);
    ASSERT_NE (panel, nullptr);
    juce::Component::SafePointer<juce::Component> safePanel (panel);
    ASSERT_TRUE (waitUntil ([&] { return panel->isShowing() && ! WindowOwnership::frameOf (*panel).isEmpty(); }))
        << "the panel was never framed\n" << serverView (xWindowId (*panel));
    // Put right once framed (later under load).
    EXPECT_TRUE (waitUntil ([&]
    { return panel->getScreenBounds().getCentre().getDistanceFrom (owner->getScreenBounds().getCentre()) <= 1; }))
        << "panel at " << panel->getScreenBounds().toString() << ", owner at " << owner->getScreenBounds().toString()
        << "\n" << serverView (xWindowId (*panel));

    EXPECT_EQ (transientFor (xWindowId (*panel)), xWindowId (*owner));

    // A second start of the program brings the main window to the front.
    owner->toFront (true);
    pumpMessages (500);
    EXPECT_TRUE (stackedAbove (xWindowId (*panel), xWindowId (*owner))) << "the main window buried the panel";
    saveScreenImage ("welcome-over-main-window");

    ASSERT_NE (safePanel, nullptr);
    panel->finish (WelcomeSessionPanel::continueWithout, {});
    EXPECT_EQ (result, WelcomeSessionPanel::continueWithout);
    // Gone before the device manager its chooser listens to.
    EXPECT_TRUE (waitUntil ([&] { return safePanel == nullptr; }));
}

TEST_F (WindowOwnershipTest, TheAboutBoxIsKeptByTheRegistryAndCentredOverItsOwner)
{
    auto owner = showOwner ({ 150, 200, 1100, 700 });
    TopLevelWindowRegistry windows;
    HelpMenu::perform (HelpMenu::aboutItem, windows);
    auto* about = dynamic_cast<juce::AlertWindow*> (newestModal());
    ASSERT_NE (about, nullptr);
    ASSERT_TRUE (waitUntil ([&] { return about->isShowing() && stackedAbove (xWindowId (*about), xWindowId (*owner)); }));
    EXPECT_EQ (transientFor (xWindowId (*about)), xWindowId (*owner));
    // Put right once the window manager has framed it (later under load).
    EXPECT_TRUE (waitUntil ([&]
    { return about->getBounds().getCentre().getDistanceFrom (owner->getScreenBounds().getCentre()) <= 1; }))
        << "about box at " << about->getBounds().toString() << ", owner at " << owner->getScreenBounds().toString();
    saveScreenImage ("about-over-owner");

    juce::Component::SafePointer<juce::Component> safeAbout (about);
    EXPECT_TRUE (windows.contains (about));
    windows.closeAll();
    EXPECT_EQ (safeAbout, nullptr);
}

// The framework's own file dialog (no native one installed) is a dialog
// like the others: over the window it was opened from and tied to it.
TEST_F (WindowOwnershipTest, TheFrameworksFileDialogIsCentredOverItsOwnerAndTiedToIt)
{
    if (juce::FileChooser::isPlatformDialogAvailable())
        GTEST_SKIP() << "a native file dialog is installed, which is another program's window";
    auto owner = showOwner ({ 120, 160, 1200, 760 });
    std::unique_ptr<juce::FileChooser> holder;
    FileChoosers::Request request;
    request.title = "Load channel preset";
    FileChoosers::launch (holder, std::move (request));
    auto* box = dynamic_cast<juce::FileChooserDialogBox*> (newestModal());
    ASSERT_NE (box, nullptr);

    const auto id = xWindowId (*box);
    const auto where = [id] { return platform::NativeWindowGeometry::of (id).value_or (Bounds()); };
    EXPECT_TRUE (waitUntil ([&] {
        return platform::NativeWindowGeometry::isManaged (id)
               && where().getCentre().getDistanceFrom (owner->getScreenBounds().getCentre()) <= 1;
    })) << "dialog at " << where().toString() << ", owner at " << owner->getScreenBounds().toString();
    EXPECT_EQ (transientFor (id), xWindowId (*owner));
    saveScreenImage ("file-dialog-over-owner");
    holder.reset();
}

// A window without a title bar gets no frame. A busy manager that moves
// one right after taking it on (seen: the file dialog and the quit question
// at the screen's corner) has it put back all the same.
TEST_F (WindowOwnershipTest, AnUndecoratedDialogMovedRightAfterTheManagerTookItOnIsPutBack)
{
    Clock::Fake clock; // the move comes inside the placement's grace, however slow the machine
    auto owner = showOwner ({ 150, 200, 1100, 700 });
    TopLevelWindowRegistry windows;
    HelpMenu::perform (HelpMenu::aboutItem, windows);
    auto* about = dynamic_cast<juce::AlertWindow*> (newestModal());
    ASSERT_NE (about, nullptr);
    ASSERT_EQ (about->getPeer()->getStyleFlags() & juce::ComponentPeer::windowHasTitleBar, 0);
    const auto id = xWindowId (*about);
    const auto where = [id] { return platform::NativeWindowGeometry::of (id).value_or (Bounds()); };
    const auto centred = [&] { return where().getCentre().getDistanceFrom (owner->getScreenBounds().getCentre()) <= 1; };
    ASSERT_TRUE (waitUntil ([&] { return platform::NativeWindowGeometry::isManaged (id) && centred(); }))
        << "about box at " << where().toString() << ", owner at " << owner->getScreenBounds().toString();

    // The message loop stays still until the server shows the move: the
    // window hears of it only through the loop, so the move cannot be put
    // back before the test has seen it made.
    ASSERT_TRUE (runTool ({ "xdotool", "windowmove", std::to_string (id), "0", "0" }, {}, 30).succeeded());
    bool seenAway = false;
    for (int i = 0; i < 1000 && ! seenAway; ++i)
    {
        seenAway = where().getPosition() == juce::Point<int>();
        if (! seenAway)
            juce::Thread::sleep (10);
    }
    ASSERT_TRUE (seenAway) << "the manager did not move the window: it is at " << where().toString();
    EXPECT_TRUE (waitUntil (centred)) << "left at " << where().toString();
    windows.closeAll();
}

// The framework reads its display connection only when the socket turns
// readable. News that comes while it waits for the answer to a request of
// its own is read with that answer and waits in its queue (seen: a panel
// never framed, where nothing else came for ten seconds). A window being
// placed hears of its frame all the same.
TEST_F (WindowOwnershipTest, AFrameReportedWhileTheFrameworkAwaitsAnAnswerIsStillLearnt)
{
    Clock::Fake clock; // held however slow the machine
    const Bounds bounds (200, 150, 800, 500);

    // A busy manager: the window is made, shown and drawn, and then nothing
    // comes for it until the manager has taken it on. The manager is
    // stopped while it has nothing to do, so that it holds no grab of the
    // display that would stop everyone else.
    pumpMessages (300);
    manager->pause();
    Owner window (bounds);
    window.placement.place (window, bounds);
    window.setVisible (true);
    const auto id = xWindowId (window);
    pumpMessages (500);
    ASSERT_FALSE (platform::NativeWindowGeometry::isManaged (id));

    // No message loop meanwhile: the manager takes the window on and tells
    // its frame, and then a request of the framework's reads that news.
    manager->resume();
    const auto deadline = juce::Time::getMillisecondCounter() + 20000;
    while (! platform::NativeWindowGeometry::isManaged (id) && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (20);
    juce::Thread::sleep (300);
    juce::Desktop::getMousePosition();
    ASSERT_TRUE (WindowOwnership::frameOf (window).isEmpty()) << "the framework knew the frame before its queue was read";

    EXPECT_TRUE (waitUntil ([&] { return ! WindowOwnership::frameOf (window).isEmpty(); }))
        << "the frame was never learnt\n" << serverView (id);
}

// Where an owned window goes: centred over its owner, whole inside the area.
TEST (WindowOwnershipPlacement, CentredOverTheOwnerAndInsideTheArea)
{
    const Bounds area (0, 0, 1920, 1050);
    const struct
    {
        Bounds window, owner, expected;
        const char* why;
    } cases[] = {
        { { 0, 0, 400, 200 }, { 100, 100, 1000, 600 }, { 400, 300, 400, 200 }, "centred over the owner" },
        { { 0, 0, 400, 200 }, { 1700, 100, 400, 600 }, { 1520, 300, 400, 200 }, "owner off the right edge" },
        { { 0, 0, 400, 200 }, { 0, 980, 400, 200 }, { 0, 850, 400, 200 }, "owner off the bottom" },
        { { 0, 0, 2000, 1200 }, { 100, 100, 1000, 600 }, { 0, 0, 1920, 1050 }, "larger than the area" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (WindowOwnership::centredOver (c.window, c.owner, area), c.expected) << c.why;
}

TEST (WindowOwnershipPlacement, AWindowWithItsFrameIsKeptWhollyOnItsDisplay)
{
    const DisplayList::Fake twoDisplays { { DisplayList::makeDisplay ({ 0, 0, 1920, 1080 }, true),
                                            DisplayList::makeDisplay ({ 1920, 0, 1280, 1024 }, false) } };
    const juce::BorderSize<int> frame (25, 2, 2, 2);
    const struct
    {
        Bounds window, expected;
        const char* why;
    } cases[] = {
        { { 100, 100, 900, 600 }, { 100, 100, 900, 600 }, "already whole" },
        { { 100, 500, 900, 600 }, { 100, 478, 900, 600 }, "off the bottom, its frame too" },
        { { 1200, 100, 900, 600 }, { 1018, 100, 900, 600 }, "past the right edge of the first display" },
        { { 2500, 0, 600, 400 }, { 2500, 25, 600, 400 }, "under the top of the second, the title bar showing" },
        { { -300, 100, 900, 600 }, { 2, 100, 900, 600 }, "past the left edge" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (WindowOwnership::keptOnScreen (c.window, frame), c.expected) << c.why;
}
} // namespace
} // namespace zq::test
