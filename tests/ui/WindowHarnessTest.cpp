/*
 * Tests of the UI harness itself on a small document window holding a label, a pad that records
 * mouse presses and Ctrl keys, a drag source and a drop target. Each test shows and focuses that
 * window, then drives it either through real X input (clicks, drags, a popup menu) or through
 * in-process seams (PopupMenus::Recorder, dropOnto, pressKey). Screenshots and window captures are
 * checked for drawn text by counting bright pixels. Other tests check that the process runs on its
 * own 1920 x 1080 display and that capturing a destroyed window fails at once while the display
 * keeps answering.
 */
#include "services/PopupMenus.h"
#include "harness/WindowCapture.h"
#include "uiharness/Screenshots.h"
#include "uiharness/UiTest.h"
#include "uiharness/XInput.h"

#include <cstdlib>

namespace zq
{
namespace
{
// An ARGB colour used both as the window's background and as the content's fill.
constexpr auto background = 0xff1e1e2e;

// A small stand-in for the program's windows: text to see in a
// screenshot, a pad that records the real mouse, a drag source and a drop
// target.
class TestWindow final : public juce::DocumentWindow, public juce::DragAndDropContainer
{
public:
    struct Pad final : public juce::Component
    {
        // Positions are local to the pad, so a click at pad point (30, 40) records exactly (30,
        // 40).
        void mouseDown (const juce::MouseEvent& e) override { downs.add (e.getPosition()); }
        void mouseUp (const juce::MouseEvent& e) override { ups.add (e.getPosition()); }
        bool keyPressed (const juce::KeyPress& key) override
        {
            // Only keys with Ctrl are taken; any other key returns false so it passes on to the
            // parents, and a plain 'q' is then wanted by nobody.
            if (! key.getModifiers().isCtrlDown())
                return false;
            keys.add (key);
            return true;
        }
        void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::darkslategrey); }
        juce::Array<juce::Point<int>> downs, ups;
        juce::Array<juce::KeyPress> keys;
    };

    struct Source final : public juce::Component
    {
        void mouseDrag (const juce::MouseEvent&) override
        {
            // mouseDrag fires on every move of the drag, so a drag is started only when none is
            // active; the container found is the TestWindow.
            if (auto* container = juce::DragAndDropContainer::findParentDragContainerFor (this))
                if (! container->isDragAndDropActive())
                    container->startDragging ("zq-test-item", this);
        }
        void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::orange); }
    };

    struct Target final : public juce::Component, public juce::DragAndDropTarget
    {
        // Only the description "zq-test-item" is accepted, so a drop carrying any other
        // description is refused.
        bool isInterestedInDragSource (const SourceDetails& d) override { return d.description == "zq-test-item"; }
        void itemDropped (const SourceDetails& d) override { drops.add (d.description.toString()); }
        void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::steelblue); }
        juce::StringArray drops;
    };

    struct Content final : public juce::Component
    {
        Content()
        {
            // The face is named explicitly so the label is drawn even where the default sans-serif
            // face does not exist.
            label.setFont (juce::Font ("Liberation Sans", 28.0f, juce::Font::plain));
            label.setColour (juce::Label::textColourId, juce::Colours::white);
            for (auto* c : std::initializer_list<juce::Component*> { &label, &pad, &source, &target })
                addAndMakeVisible (c);
            setSize (600, 400);
        }
        void paint (juce::Graphics& g) override { g.fillAll (juce::Colour (background)); }
        void resized() override
        {
            label.setBounds (20, 20, 560, 40);
            pad.setBounds (20, 80, 260, 120);
            source.setBounds (20, 240, 100, 100);
            target.setBounds (400, 240, 150, 100);
        }
        juce::Label label { {}, "Corvane window test" };
        Pad pad;
        Source source;
        Target target;
    };

    // No title-bar buttons, and not yet on the desktop: the position is set first, then
    // addToDesktop makes the peer.
    TestWindow() : juce::DocumentWindow ("Window harness", juce::Colour (background), 0, false)
    {
        setUsingNativeTitleBar (true);
        // The content is a member and is not owned by the window, so the destructor detaches it
        // before the member is destroyed.
        setContentNonOwned (&content, true);
        setTopLeftPosition (100, 100);
        addToDesktop();
    }

    ~TestWindow() override { clearContentComponent(); }

    Content content;
};

class WindowHarness : public test::UiTest
{
};

TEST_F (WindowHarness, RunsOnTheProcesssOwnDisplayAndFocusesAWindow)
{
    // The harness gives the process its own display through DISPLAY; the test fails without it.
    const char* display = std::getenv ("DISPLAY");
    ASSERT_NE (display, nullptr);

    TestWindow window;
    ASSERT_TRUE (test::showAndFocus (window));
    EXPECT_NE (test::xWindowId (window), 0ul);
    EXPECT_TRUE (juce::Process::isForegroundProcess());

    const auto area = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->totalArea;
    // The private display must be exactly 1920 x 1080; the message names the display on failure.
    EXPECT_EQ (area, juce::Rectangle<int> (0, 0, 1920, 1080)) << "display " << display;
}

// The text must be drawn: a missing font family draws nothing at all.
int countBrightPixels (const juce::Image& image, juce::Rectangle<int> area)
{
    // Counts pixels brighter than 0.8 inside area, which must lie within the image.
    int bright = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (image.getPixelAt (x, y).getBrightness() > 0.8f)
                ++bright;
    return bright;
}

TEST_F (WindowHarness, ScreenshotsOfAComponentAndOfAWindowShowItsText)
{
    TestWindow window;
    ASSERT_TRUE (test::showAndFocus (window));

    const auto snapshot = test::saveSnapshot (window.content, "content");
    ASSERT_TRUE (snapshot.existsAsFile());
    const auto image = juce::ImageFileFormat::loadFrom (snapshot);
    ASSERT_TRUE (image.isValid());
    EXPECT_GT (countBrightPixels (image, window.content.label.getBounds()), 50);

    const auto grabbed = test::saveWindowImage (window, "window");
    ASSERT_TRUE (grabbed.existsAsFile());
    const auto windowImage = juce::ImageFileFormat::loadFrom (grabbed);
    ASSERT_TRUE (windowImage.isValid());
    // The window capture matches the window's width; the label's bounds are converted from content
    // to window coordinates because the capture covers the whole window.
    EXPECT_EQ (windowImage.getWidth(), window.getWidth());
    const auto labelInWindow = window.getLocalArea (&window.content, window.content.label.getBounds());
    EXPECT_GT (countBrightPixels (windowImage, labelInWindow), 50);

    // Output files land in a folder named after the running test.
    EXPECT_EQ (snapshot.getParentDirectory(), test::testOutputFolder());
    EXPECT_EQ (test::testOutputFolder().getFileName(), "ScreenshotsOfAComponentAndOfAWindowShowItsText");
}

// A capture looks the window's place up when it is taken and grabs nothing:
// a window that is gone fails it at once, and the display goes on serving
// every client (ImageMagick's import grabbed the server and waited there).
TEST_F (WindowHarness, ACaptureOfAWindowThatIsGoneFailsAtOnceAndTheDisplayGoesOn)
{
    // The id outlives the window, whose scope ends at the closing brace.
    unsigned long goneId = 0;
    {
        TestWindow window;
        ASSERT_TRUE (test::showAndFocus (window));
        goneId = test::xWindowId (window);
    }
    // Pumping lets the window's destruction reach the X server before the capture is tried.
    test::pumpMessages (50);

    const auto capture = test::WindowCapture::ofWindow ({}, goneId);
    EXPECT_FALSE (capture.ok());
    EXPECT_NE (capture.error.find ("does not exist"), std::string::npos) << capture.error;

    TestWindow next;
    ASSERT_TRUE (test::showAndFocus (next));
    // The display still serves clients: a real click reaches the next window and a capture of it
    // succeeds at the window's size.
    EXPECT_TRUE (test::XInput::click (test::screenCentre (next.content.pad)));
    EXPECT_TRUE (test::waitUntil ([&] { return next.content.pad.ups.size() == 1; }));
    const auto shown = test::WindowCapture::ofWindow ({}, test::xWindowId (next));
    ASSERT_TRUE (shown.ok()) << shown.error;
    EXPECT_EQ (shown.image.getBounds(), next.getLocalBounds());
}

TEST_F (WindowHarness, RealPopupMenuStaysOpenAndTakesAnXClick)
{
    TestWindow window;
    ASSERT_TRUE (test::showAndFocus (window));

    juce::PopupMenu menu;
    menu.addItem (1, "Alpha");
    menu.addItem (2, "Beta");
    menu.addItem (3, "Gamma");
    int chosen = -1;
    test::pumpMessages (100);
    // The pointer is placed over the pad before the menu opens.
    test::XInput::moveTo (test::screenCentre (window.content.pad));
    PopupMenus::showAsync (menu, juce::PopupMenu::Options().withTargetComponent (&window.content.pad),
                           [&chosen] (int id) { chosen = id; });

    juce::Component* menuWindow = nullptr;
    // The menu is the showing desktop component other than the test window that has three
    // children, one per item.
    ASSERT_TRUE (test::waitUntil ([&] {
        for (auto* c : test::showingDesktopComponents())
            if (c != &window && c->getNumChildComponents() == 3)
                menuWindow = c;
        return menuWindow != nullptr;
    }));
    // Without focus the menu would have closed itself by now.
    test::pumpMessages (400);
    ASSERT_TRUE (menuWindow->isShowing());
    test::saveScreenImage ("menu-open");

    // Child 1 is "Beta", whose id is 2.
    ASSERT_TRUE (test::XInput::click (test::screenCentre (*menuWindow->getChildComponent (1))));
    ASSERT_TRUE (test::waitUntil ([&] { return chosen != -1; }));
    EXPECT_EQ (chosen, 2);
}

TEST_F (WindowHarness, MenuSeamLetsATestChooseWithoutAScreen)
{
    TestWindow window;
    ASSERT_TRUE (test::showAndFocus (window));
    // While the recorder lives, showAsync records the menu instead of opening it.
    PopupMenus::Recorder recorder;

    juce::PopupMenu menu;
    menu.addItem (1, "Rename...");
    menu.addItem (2, "Remove", false);
    int chosen = -1;
    PopupMenus::showAsync (menu, juce::PopupMenu::Options().withTargetComponent (&window.content.pad),
                           [&chosen] (int id) { chosen = id; });

    ASSERT_EQ (recorder.size(), 1);
    // Only the test window is on screen.
    EXPECT_TRUE (test::showingDesktopComponents().size() == 1) << "nothing opened on screen";
    // "Remove" was added disabled, so choosing id 2 is refused.
    EXPECT_FALSE (recorder.chooseInLast (2)) << "a disabled item cannot be chosen";
    // idOf looks the id up by text in the first recorded menu; choosing it calls the callback
    // synchronously with 1.
    EXPECT_TRUE (recorder.chooseInLast (recorder.idOf (0, "Rename...")));
    EXPECT_EQ (chosen, 1);
}

TEST_F (WindowHarness, XClickAndXDragReachTheComponents)
{
    TestWindow window;
    ASSERT_TRUE (test::showAndFocus (window));
    auto& content = window.content;

    ASSERT_TRUE (test::XInput::click (test::screenPoint (content.pad, { 30, 40 })));
    ASSERT_TRUE (test::waitUntil ([&] { return content.pad.ups.size() == 1; }));
    ASSERT_EQ (content.pad.downs.size(), 1);
    EXPECT_EQ (content.pad.downs[0], juce::Point<int> (30, 40));

    // A real drag from the source's centre runs Source::mouseDrag, which starts the drag that the
    // target then receives.
    ASSERT_TRUE (test::XInput::drag (test::screenCentre (content.source), test::screenCentre (content.target)));
    ASSERT_TRUE (test::waitUntil ([&] { return content.target.drops.size() == 1; }));
    EXPECT_EQ (content.target.drops[0], "zq-test-item");
    test::saveWindowImage (window, "after-drag");
}

TEST_F (WindowHarness, InProcessDropAndKeyNeedNoXInput)
{
    TestWindow window;
    ASSERT_TRUE (test::showAndFocus (window));
    auto& target = window.content.target;

    // A drop with a description the target does not want is refused, even with no source
    // component.
    EXPECT_FALSE (test::dropOnto (target, "something-else", nullptr, { 5, 5 }));
    EXPECT_TRUE (test::dropOnto (target, "zq-test-item", &window.content.source, { 5, 5 }));
    EXPECT_EQ (target.drops, juce::StringArray ("zq-test-item"));

    juce::TextButton button ("Press");
    int clicks = 0;
    button.onClick = [&clicks] { ++clicks; };
    window.content.addAndMakeVisible (button);
    button.triggerClick();
    // The click is delivered through the message loop, so the test waits for it.
    ASSERT_TRUE (test::waitUntil ([&] { return clicks == 1; }));

    // Keys go to the focused component first, then up to its parents.
    window.content.pad.setWantsKeyboardFocus (true);
    window.content.pad.grabKeyboardFocus();
    const juce::KeyPress ctrlP ('p', juce::ModifierKeys::ctrlModifier, 0);
    EXPECT_TRUE (test::pressKey (window, ctrlP));
    EXPECT_EQ (window.content.pad.keys, juce::Array<juce::KeyPress> ({ ctrlP }));
    EXPECT_FALSE (test::pressKey (window, juce::KeyPress ('q'))) << "nobody wants it";
}

} // namespace
} // namespace zq
