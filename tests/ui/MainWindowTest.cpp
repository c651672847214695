// The main window as the user meets it: its size and placement kept in the
// settings, full screen with F11 and Escape, focus after the first show, the
// quiet state during drags, the rendering engine and a picture of the empty
// rack.

#include "UiTestSupport.h"
#include "../engine/RackTestSupport.h"

#include "app/MainWindow.h"
#include "services/Clock.h"
#include "services/DisplayList.h"
#include "services/WindowActivity.h"
#include "services/WindowOwnership.h"
#include "harness/ChildProcess.h"
#include "harness/JackTestClient.h"
#include "harness/TestDisplay.h"
#include "harness/TestHome.h"
#include "harness/WindowCapture.h"
#include "harness/WindowManager.h"
#include "platform/NativeWindowGeometry.h"
#include "platform/ThreadControl.h"
#include "platform/WindowEventWake.h"
#include "ui/rack/RackChannelComponent.h"
#include "ui/rack/RackColumns.h"
#include "ui/rack/SnapshotBar.h"
#include "harness/BuildTree.h"

#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zq::test
{
namespace
{
int niceOfCurrentThread()
{
    return getpriority (PRIO_PROCESS, (id_t) syscall (SYS_gettid));
}

class MainWindowTest : public EngineWithWindowTest
{
protected:
    void TearDown() override
    {
        window.reset();
        EngineWithWindowTest::TearDown();
    }

    void open()
    {
        window = std::make_unique<MainWindow> ("Zantoq Engineer Corvane", &settings.store, *engine);
        ASSERT_TRUE (runMessagesUntil ([&] { return window->isShowing(); }, 10.0));
        settleMessages (100);
    }

    // Presses a key as the window's native peer delivers it: to the focused
    // component first, then up through its parents.
    bool press (const juce::KeyPress& key) { return window->getPeer()->handleKeyPress (key); }

    juce::String storedBounds() { return settings.user().getValue (MainWindow::boundsKey); }

    bool isFramed() const { return ! WindowOwnership::frameOf (*window).isEmpty(); }

    // The window stands where the framework believes it does, so a click
    // aimed from the framework's coordinates lands on what it aims at. A
    // manager's news of where it put the window may wait in the X library's
    // queue until something wakes the framework's connection.
    bool standsWhereTheDisplayHasIt() const
    {
        const auto native = WindowOwnership::nativeWindowOf (*window);
        platform::WindowEventWake::wake (native);
        const auto onDisplay = platform::NativeWindowGeometry::of (native);
        return onDisplay.has_value() && onDisplay->getPosition() == window->getScreenPosition();
    }


    // Runs xdotool while the message loop goes on, so the window can answer
    // what it does to it.
    bool xdotool (const std::vector<std::string>& arguments)
    {
        std::vector<std::string> command { "xdotool" };
        command.insert (command.end(), arguments.begin(), arguments.end());
        return runTool (command, {}, 30, [] { pumpMessages (5); }).succeeded();
    }

    // Clicks the centre of target with the real pointer and waits until the
    // target has taken the release. Only then may the pointer move on: a
    // button asks the X server where the pointer is when it handles the
    // press and the release, so a click whose events still wait in the queue
    // while the pointer goes to the next target is lost.
    bool clickOn (juce::Component& target)
    {
        struct ReleaseWatch final : juce::MouseListener
        {
            bool released = false;
            void mouseUp (const juce::MouseEvent&) override { released = true; }
        } watch;
        juce::Component::SafePointer<juce::Component> watched (&target);
        target.addMouseListener (&watch, true);
        const auto centre = target.getScreenBounds().getCentre();
        const bool clicked = xdotool ({ "mousemove", "--sync", std::to_string (centre.x), std::to_string (centre.y), "click", "1" })
                             && runMessagesUntil ([&] { return watch.released || watched == nullptr; }, 10.0);
        if (watched != nullptr)
            watched->removeMouseListener (&watch);
        return clicked;
    }

    std::unique_ptr<MainWindow> window;
};

TEST_F (MainWindowTest, OpensCentredAtTheContentSizeWithFocus)
{
    open();
    EXPECT_EQ (window->getName(), "Zantoq Engineer Corvane");
    EXPECT_EQ (WindowOwnership::mainWindow(), window.get()) << "the windows it opens find it by its id";
    EXPECT_EQ (window->getContentComponent()->getBounds().getWidth(), 1400);
    EXPECT_EQ (window->getContentComponent()->getBounds().getHeight(), MainComponent::defaultHeight());
    const auto display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    EXPECT_NEAR (window->getBounds().getCentreX(), display.getCentreX(), 2);
    EXPECT_NEAR (window->getBounds().getCentreY(), display.getCentreY(), 2);

    // Nothing else gives a window focus without a window manager.
    EXPECT_TRUE (runMessagesUntil ([&] { return window->getMainComponent().hasKeyboardFocus (false); }, 10.0));
}

TEST_F (MainWindowTest, BoundsRoundTripThroughTheSettings)
{
    open();
    window->setBounds (120, 90, 1420, 830);
    settleMessages (100);
    const auto placed = window->getBounds();
    window.reset();
    EXPECT_TRUE (storedBounds().isNotEmpty());

    open();
    EXPECT_EQ (window->getBounds(), placed);
}

// Under a window manager the window is framed after it is placed: closed and
// reopened again and again it comes back exactly where and as large as it
// was, neither lower nor smaller.
TEST_F (MainWindowTest, BoundsRoundTripExactlyUnderAWindowManager)
{
    WindowManager manager (TestDisplay::name());

    const juce::Rectangle<int> placed (120, 90, 1420, 830);
    settings.user().setValue (MainWindow::boundsKey, placed.toString());
    for (int opening = 1; opening <= 4; ++opening)
    {
        open();
        // Time for the manager to frame it (longer under load), and for a
        // creep to show.
        EXPECT_TRUE (runMessagesUntil ([&] { return isFramed() && window->getBounds() == placed; }, 20.0))
            << "opening " << opening << ": " << window->getBounds().toString();
        settleMessages (600);
        EXPECT_EQ (window->getBounds(), placed) << "opening " << opening;
        window.reset();
        EXPECT_EQ (storedBounds(), placed.toString()) << "opening " << opening;
    }
}

// The manager frames a new window after it is placed and has it a frame's
// width lower and further right until it is put back. Closed meanwhile, the
// window keeps the place it is being put at.
TEST_F (MainWindowTest, ClosedWhileBeingPlacedItKeepsThePlaceItIsPutAt)
{
    WindowManager manager (TestDisplay::name());
    const juce::Rectangle<int> placed (120, 90, 1420, 830);
    settings.user().setValue (MainWindow::boundsKey, placed.toString());
    open();
    ASSERT_TRUE (window->isBeingPlaced());

    window->setBounds (placed.translated (1, 20)); // where the framing leaves it for a moment
    window.reset();
    EXPECT_EQ (storedBounds(), placed.toString());
}

// A busy window manager may move or resize the window it has just framed
// (seen: to the screen's corner at the least size). Such a change is undone;
// a move once the window has stood is the user's and stays.
TEST_F (MainWindowTest, AWindowManagersLateChangeIsUndoneAndALaterMoveStays)
{
    WindowManager manager (TestDisplay::name());
    Clock::Fake clock;

    const juce::Rectangle<int> placed (120, 90, 1420, 830);
    settings.user().setValue (MainWindow::boundsKey, placed.toString());
    open();
    ASSERT_TRUE (runMessagesUntil ([&] { return isFramed() && window->getBounds() == placed; }, 20.0))
        << window->getBounds().toString();

    const auto id = std::to_string (xWindowId (*window));
    ASSERT_TRUE (xdotool ({ "windowsize", id, std::to_string (MainComponent::minimumWidth()),
                            std::to_string (MainComponent::minimumHeight()) }));
    ASSERT_TRUE (xdotool ({ "windowmove", id, "0", "0" }));
    settleMessages (300);
    EXPECT_TRUE (runMessagesUntil ([&] { return window->getBounds() == placed; }, 10.0))
        << "the change right after framing stayed: " << window->getBounds().toString();

    // The grace runs from when the server is seen to hold the window where
    // it belongs, which may come after the framework's bounds say so: time
    // moves on until the window is the user's.
    ASSERT_TRUE (runMessagesUntil ([&] {
        clock.advance (FramedPlacement::framingGraceMs);
        return ! window->isBeingPlaced();
    }, 10.0)) << window->getBounds().toString();
    EXPECT_EQ (window->getBounds(), placed);
    ASSERT_TRUE (xdotool ({ "windowmove", id, "300", "200" }));
    EXPECT_TRUE (runMessagesUntil ([&] { return window->getX() != placed.getX(); }, 10.0));
    settleMessages (300);
    EXPECT_NE (window->getBounds(), placed) << "a move after the window stood was undone";
    const auto moved = window->getBounds();
    window.reset();
    EXPECT_EQ (storedBounds(), moved.toString());
}

// On a laptop's screen the first start, and a start after a run on a larger
// screen, open the window inside the screen, not at the default size below
// its edge.
TEST_F (MainWindowTest, OnALaptopScreenTheWindowOpensInsideIt)
{
    const juce::Rectangle<int> laptop (1366, 768);
    const DisplayList::Fake screen { { DisplayList::makeDisplay (laptop, true) } };
    for (const char* stored : { "", "260 130 1400 813" })
    {
        settings.user().setValue (MainWindow::boundsKey, stored);
        open();
        EXPECT_TRUE (laptop.contains (window->getBounds())) << "stored \"" << stored << "\": " << window->getBounds().toString();
        EXPECT_GE (window->getWidth(), MainComponent::minimumWidth());
        EXPECT_GE (window->getHeight(), MainComponent::minimumHeight());
        window.reset();
    }
}

TEST_F (MainWindowTest, AnUnreadableStoredPlacementCentresTheWindow)
{
    settings.user().setValue (MainWindow::boundsKey, "not a window state");
    open();
    const auto display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    EXPECT_NEAR (window->getBounds().getCentreX(), display.getCentreX(), 2);
    EXPECT_TRUE (log.contains ("[MainWindow] Stored window position 'not a window state' is unusable")) << log.text();
}

TEST_F (MainWindowTest, F11TogglesFullScreenAndEscapeLeavesIt)
{
    open();
    const auto windowed = window->getBounds();
    const auto display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->totalArea;

    EXPECT_FALSE (press (juce::KeyPress (juce::KeyPress::escapeKey))) << "Escape outside full screen passes on";
    EXPECT_FALSE (press (juce::KeyPress (juce::KeyPress::F11Key, juce::ModifierKeys::shiftModifier, 0)));
    EXPECT_FALSE (press (juce::KeyPress (juce::KeyPress::F11Key, juce::ModifierKeys::ctrlModifier, 0)));
    EXPECT_FALSE (window->isFullScreen());

    EXPECT_TRUE (press (juce::KeyPress (juce::KeyPress::F11Key)));
    EXPECT_TRUE (window->isFullScreen());
    EXPECT_TRUE (runMessagesUntil ([&] { return window->getBounds() == display; }, 10.0)) << window->getBounds().toString();

    EXPECT_TRUE (press (juce::KeyPress (juce::KeyPress::escapeKey)));
    EXPECT_FALSE (window->isFullScreen());
    EXPECT_TRUE (runMessagesUntil ([&] { return window->getBounds() == windowed; }, 10.0)) << window->getBounds().toString();

    // The toolbar's "Full" does the same.
    window->getMainComponent().fullButton.triggerClick();
    EXPECT_TRUE (runMessagesUntil ([&] { return window->isFullScreen(); }, 10.0));
    window->getMainComponent().fullButton.triggerClick();
    EXPECT_TRUE (runMessagesUntil ([&] { return ! window->isFullScreen(); }, 10.0));
}

// Full screen only stretches the window over the display here; a window
// closed in full screen must store its own bounds, not the display's.
TEST_F (MainWindowTest, ClosingInFullScreenStoresTheWindowedBounds)
{
    open();
    window->setBounds (100, 100, 1410, 820);
    settleMessages (100);
    const auto windowed = window->getBounds();
    window->toggleFullScreen();
    settleMessages (100);
    window.reset();
    EXPECT_EQ (juce::Desktop::getInstance().getKioskModeComponent(), nullptr);

    open();
    EXPECT_EQ (window->getBounds(), windowed);
    EXPECT_FALSE (window->isFullScreen());
}

TEST_F (MainWindowTest, SpaceReachesTheMainComponentThroughThePeer)
{
    addChannels ({ 1 });
    engine->snapshotManager.captureSnapshot ("A");
    engine->snapshotManager.captureSnapshot ("B");
    open();
    EXPECT_TRUE (press (juce::KeyPress (juce::KeyPress::spaceKey)));
    EXPECT_EQ (engine->snapshotManager.getCurrentIndex(), 0);
}

TEST_F (MainWindowTest, DragKeepsTheWindowQuietUntil250MsAfterTheLastMove)
{
    Clock::Fake clock;
    open();
    settleMessages (200); // the opening resize's quiet state ends (real timer, fake clock moved on below)
    clock.advance (1000);
    ASSERT_TRUE (runMessagesUntil ([&] { return ! window->isDragQuietActive(); }, 10.0));

    const int niceBefore = niceOfCurrentThread();
    window->setTopLeftPosition (window->getX() + 20, window->getY() + 10);
    EXPECT_EQ (lastWindowActivityMs, clock.now());
    EXPECT_TRUE (window->isDragQuietActive());
    EXPECT_TRUE (window->isRedrawSuspended());
    if (window->isMessageThreadLowered())
        EXPECT_EQ (niceOfCurrentThread(), niceBefore + 1) << "the message thread steps back during the drag";
    else
        EXPECT_EQ (niceOfCurrentThread(), niceBefore) << "a step that cannot be undone is not taken";

    // The 60 ms timer keeps the quiet state while the clock stands still.
    settleMessages (300);
    EXPECT_TRUE (window->isDragQuietActive());
    clock.advance (249);
    settleMessages (200);
    EXPECT_TRUE (window->isDragQuietActive());

    clock.advance (1);
    EXPECT_TRUE (runMessagesUntil ([&] { return ! window->isDragQuietActive(); }, 10.0));
    EXPECT_FALSE (window->isRedrawSuspended());
    EXPECT_EQ (niceOfCurrentThread(), niceBefore);
}

TEST_F (MainWindowTest, RenderingEngineIsTheOnlyOneOffered)
{
    settings.user().setValue (MainWindow::direct2DKey, false);
    open();
    EXPECT_TRUE (log.hasLine ("[Render] Engine unchanged: Software Renderer (index 0)")) << log.text();
    log.clear();
    window->getMainComponent().applyWindowSettings();
    EXPECT_TRUE (log.hasLine ("[Render] Engine unchanged: Software Renderer (index 0)")) << log.text();
}

TEST_F (MainWindowTest, ScreenshotOfTheEmptyRackShowsItsText)
{
    open();
    auto& content = window->getMainComponent();
    const auto image = content.createComponentSnapshot (content.getLocalBounds(), true, 1.0f);
    const auto file = juce::File (test::buildTree::outputFolder).getChildFile ("main-window-empty-rack.png");
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    {
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        juce::PNGImageFormat().writeImageToStream (image, out);
    }
    std::cout << "screenshot: " << file.getFullPathName() << std::endl;

    // The title is white text on the dark background: some of its pixels are
    // near white, so text was drawn.
    const auto title = content.titleLabel.getBounds();
    int bright = 0;
    for (int y = title.getY(); y < title.getBottom(); ++y)
        for (int x = title.getX(); x < title.getRight(); ++x)
            if (image.getPixelAt (x, y).getBrightness() > 0.8f)
                ++bright;
    EXPECT_GT (bright, 20) << "no text in the title";

    // The rack area is empty background.
    const auto rack = content.getRackArea().getBounds();
    EXPECT_EQ (image.getPixelAt (rack.getCentreX(), rack.getCentreY()), juce::Colour (0xff1e1e2e));
}
// Keys typed on the display itself reach the window that the program
// focused on its own, with no window manager to help.
TEST_F (MainWindowTest, KeysFromTheDisplayReachTheWindow)
{
    addChannels ({ 1 });
    engine->snapshotManager.captureSnapshot ("A");
    engine->snapshotManager.captureSnapshot ("B");
    open();

    auto focused = []
    {
        auto* c = juce::Component::getCurrentlyFocusedComponent();
        return c == nullptr ? juce::String ("nothing") : juce::String (typeid (*c).name());
    };
    ASSERT_TRUE (xdotool ({ "key", "space" }));
    EXPECT_TRUE (runMessagesUntil ([&] { return engine->snapshotManager.getCurrentIndex() == 0; }, 10.0)) << "focus on " << focused();

    ASSERT_TRUE (xdotool ({ "key", "F11" }));
    EXPECT_TRUE (runMessagesUntil ([&] { return window->isFullScreen(); }, 10.0));
    ASSERT_TRUE (xdotool ({ "key", "Escape" }));
    EXPECT_TRUE (runMessagesUntil ([&] { return ! window->isFullScreen(); }, 10.0));
}

// A clicked toolbar button holds the focus afterwards; Space still steps to
// the next snapshot and leaves "Mute All" as it is.
TEST_F (MainWindowTest, SpaceAfterAClickOnAToolbarButtonStillStepsSnapshots)
{
    addChannels ({ 1 });
    channel (0).setMuted (true); // so the recalled snapshot keeps Mute All's condition
    engine->snapshotManager.captureSnapshot ("A");
    engine->snapshotManager.captureSnapshot ("B");
    open();

    auto& muteAll = window->getMainComponent().muteAllButton;
    const auto centre = muteAll.getScreenBounds().getCentre();
    ASSERT_TRUE (xdotool ({ "mousemove", "--sync", std::to_string (centre.x), std::to_string (centre.y), "click", "1" }));
    ASSERT_TRUE (runMessagesUntil ([&] { return window->getMainComponent().isMuteAllActive(); }, 10.0));

    ASSERT_TRUE (xdotool ({ "key", "space" }));
    EXPECT_TRUE (runMessagesUntil ([&] { return engine->snapshotManager.getCurrentIndex() == 0; }, 10.0));
    settleMessages (100);
    EXPECT_TRUE (window->getMainComponent().isMuteAllActive());
}

// Mute All is the panic button: a recall changes the flags it gives back,
// never the silence, and Bypass All holds the same way. Clicked and keyed
// under a window manager, the rack's outputs recorded from the server:
// silence from Mute All on, through Space, until Mute All goes off; then
// each channel plays or not as the recalled snapshot has it, and Mute
// Enable is what it was.
TEST_F (MainWindowTest, MuteAllAndBypassAllHoldThroughARecall)
{
    WindowManager manager (TestDisplay::name());
    addChannels ({ 1, 1 });
    engine->rackEngine.setMuteEnabled (true);
    channel (0).setChannelBypassed (true);
    channel (1).setMuted (true);
    engine->snapshotManager.captureSnapshot ("Verse");
    channel (0).setChannelBypassed (false);
    channel (1).setMuted (false);
    engine->snapshotManager.captureSnapshot ("Chorus"); // current: Space recalls the verse
    open();
    ASSERT_TRUE (runMessagesUntil ([&] { return isFramed(); }, 20.0));
    settleMessages (300);
    auto& main = window->getMainComponent();

    // A tone into both channels, their outputs recorded.
    ASSERT_TRUE (runMessagesUntil ([&] { return JuceJackDevice::passesItsChannels (engine->deviceManager, 2, 2); }, 30.0));
    JackTestClient client (server.name(), 2, 2, 6.0);
    const auto ins = client.findPorts ("ZQCorvane:in_", false);
    const auto outs = client.findPorts ("ZQCorvane:out_", true);
    ASSERT_GE (ins.size(), 2u);
    ASSERT_GE (outs.size(), 2u);
    std::vector<float> tone (4800);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * (double) i / 48.0);
    for (int ch = 0; ch < 2; ++ch)
    {
        ASSERT_TRUE (client.connect (client.outputPort (ch), ins[(size_t) ch]));
        ASSERT_TRUE (client.connect (outs[(size_t) ch], client.inputPort (ch)));
        client.setSignal (ch, tone, true);
    }
    auto record = [&] (const std::function<void()>& meanwhile) {
        client.startRecording();
        meanwhile();
        EXPECT_TRUE (runMessagesUntil ([&] { return client.waitForRecording (0.0); }, 30.0));
        return std::vector<float> { client.recordedPeak (0), client.recordedPeak (1) };
    };
    auto peaks = record ([] {});
    ASSERT_GT (peaks[0], 0.4f) << "the tone passes the rack";
    ASSERT_GT (peaks[1], 0.4f);

    ASSERT_TRUE (clickOn (main.muteAllButton));
    ASSERT_TRUE (clickOn (main.bypassAllButton));
    ASSERT_TRUE (runMessagesUntil ([&] { return main.isMuteAllActive() && main.isBypassAllActive(); }, 10.0));
    settleMessages (300); // the mute's fade

    bool recalledWhileRecording = false;
    peaks = record ([&] {
        ASSERT_TRUE (xdotool ({ "key", "space" }));
        ASSERT_TRUE (runMessagesUntil ([&] { return engine->snapshotManager.getCurrentIndex() == 0; }, 10.0));
        recalledWhileRecording = ! client.waitForRecording (0.0);
    });
    EXPECT_TRUE (recalledWhileRecording);
    EXPECT_LT (peaks[0], 1.0e-4f) << "Mute All on, Space pressed";
    EXPECT_LT (peaks[1], 1.0e-4f);
    EXPECT_TRUE (main.isMuteAllActive() && main.muteAllButton.getToggleState());
    EXPECT_TRUE (main.isBypassAllActive() && main.bypassAllButton.getToggleState());
    EXPECT_TRUE (channel (0).muted && channel (1).channelBypassed.load()) << "still forced";

    // Off, they give back the recalled verse.
    ASSERT_TRUE (clickOn (main.muteAllButton));
    ASSERT_TRUE (clickOn (main.bypassAllButton));
    ASSERT_TRUE (runMessagesUntil ([&] { return ! main.isMuteAllActive() && ! main.isBypassAllActive(); }, 10.0));
    settleMessages (300);
    EXPECT_TRUE (channel (0).channelBypassed.load());
    EXPECT_FALSE (channel (1).channelBypassed.load());
    EXPECT_TRUE (engine->rackEngine.muteEnabled.load() && main.muteEnableButton.getToggleState());
    peaks = record ([] {});
    EXPECT_GT (peaks[0], 0.4f) << "the verse plays the first channel";
    EXPECT_LT (peaks[1], 1.0e-4f) << "and mutes the second";
}

// On stage a snapshot taken with five channels meets a rack of four: Space
// passes over it (round to the snapshot that plays, so nothing is recalled)
// and a click on its button recalls nothing, so every channel plays on
// through both with its plug-in and its latency, its tone still recorded
// from the server afterwards, and a notice says why.
TEST_F (MainWindowTest, InLiveModeARecallOfMoreChannelsLeavesEveryChannelPlayingWithItsLatency)
{
    constexpr int channels = 4;
    WindowManager manager (TestDisplay::name());
    addChannels ({ 1, 1, 1, 1 });
    for (int c = 0; c < channels; ++c)
        ASSERT_TRUE (insertTestPlugin (engine->rackEngine, c, 0, "ZQ Test Latency"));
    addChannels ({ 1 });
    engine->snapshotManager.captureSnapshot ("Five");
    ASSERT_TRUE (engine->rackEngine.removeChannel (channels));
    engine->snapshotManager.captureSnapshot ("Four"); // current: Space goes round to "Five"
    // What the channel delays by, as its column adds it up: its plug-ins
    // and the padding that keeps its latency in Live Mode.
    auto latencyOf = [&] (int c) {
        int samples = channel (c).graph->paddingDelay;
        for (int s = 0; s < RackChannel::numSlots; ++s)
            if (auto* processor = processorIn (c, s))
                samples += processor->getLatencySamples();
        return samples;
    };
    std::vector<juce::AudioProcessor*> plugins;
    std::vector<int> latencies;
    for (int c = 0; c < channels; ++c)
    {
        plugins.push_back (processorIn (c, 0));
        latencies.push_back (latencyOf (c));
        ASSERT_GT (latencies.back(), 0);
    }
    engine->performanceMode.setMode (PerformanceMode::Live);
    alerts.showOnScreenToo();
    open();
    ASSERT_TRUE (runMessagesUntil ([&] { return isFramed(); }, 20.0));
    settleMessages (300);
    auto& bar = dynamic_cast<SnapshotBar&> (*window->getMainComponent().getSnapshotBar());

    // A tone into every channel, their outputs recorded.
    ASSERT_TRUE (runMessagesUntil ([&] { return JuceJackDevice::passesItsChannels (engine->deviceManager, channels, channels); }, 30.0));
    JackTestClient client (server.name(), channels, channels, 6.0);
    const auto ins = client.findPorts ("ZQCorvane:in_", false);
    const auto outs = client.findPorts ("ZQCorvane:out_", true);
    ASSERT_GE (ins.size(), (size_t) channels);
    ASSERT_GE (outs.size(), (size_t) channels);
    std::vector<float> tone (4800);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * (double) i / 48.0);
    for (int c = 0; c < channels; ++c)
    {
        ASSERT_TRUE (client.connect (client.outputPort (c), ins[(size_t) c]));
        ASSERT_TRUE (client.connect (outs[(size_t) c], client.inputPort (c)));
        client.setSignal (c, tone, true);
    }
    settleMessages (300);

    client.startRecording();
    ASSERT_TRUE (xdotool ({ "key", "space" }));
    ASSERT_TRUE (runMessagesUntil ([&] { return alerts.newestTitled ("Snapshot needs Config Mode") >= 0; }, 10.0))
        << "Space was refused in a notice";
    const auto afterSpace = alerts.newestTitled ("Snapshot needs Config Mode");
    EXPECT_TRUE (alerts[afterSpace].message.contains ("\"1. Five\"")) << alerts[afterSpace].message;
    ASSERT_TRUE (clickOn (*bar.getSnapshotButton (0)));
    EXPECT_TRUE (runMessagesUntil ([&] { return alerts.newestTitled ("Snapshot needs Config Mode") > afterSpace; }, 10.0))
        << "the click was refused in a notice";
    EXPECT_FALSE (client.waitForRecording (0.0)) << "both happened while recording";
    ASSERT_TRUE (runMessagesUntil ([&] { return client.waitForRecording (0.0); }, 30.0));

    EXPECT_EQ (engine->snapshotManager.getCurrentIndex(), 1);
    EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0) << "nothing waits for an OK";
    ASSERT_EQ (engine->rackEngine.channels.size(), (size_t) channels);
    for (int c = 0; c < channels; ++c)
    {
        SCOPED_TRACE ("channel " + std::to_string (c + 1));
        EXPECT_EQ (processorIn (c, 0), plugins[(size_t) c]) << "the plug-in never loaded again";
        EXPECT_EQ (latencyOf (c), latencies[(size_t) c]);
        // Still playing after both: the last second of the recording
        // holds the tone.
        const auto samples = client.recorded (c);
        const auto lastSecond = samples.end() - (std::ptrdiff_t) juce::jmin (samples.size(), (size_t) client.sampleRate());
        float peak = 0.0f;
        for (auto it = lastSecond; it != samples.end(); ++it)
            peak = std::max (peak, std::abs (*it));
        EXPECT_GT (peak, 0.4f) << "the channel plays on";
    }
}

// Space steps the snapshots whatever inside the window held the keyboard
// last: after a channel is renamed in its name field, however the editing
// ended, and not while the field is being edited (the name takes the space).
TEST_F (MainWindowTest, SpaceStepsSnapshotsAfterAChannelIsRenamed)
{
    WindowManager manager (TestDisplay::name());
    addChannels ({ 1, 1 });
    engine->snapshotManager.captureSnapshot ("A");
    engine->snapshotManager.captureSnapshot ("B");
    open();
    ASSERT_TRUE (runMessagesUntil ([&] { return isFramed(); }, 20.0));
    auto& rack = window->getMainComponent().getRackColumns();
    auto& name = rack.getColumn (0)->nameLabel;
    auto pointOn = [] (juce::Component& target) { return target.getScreenBounds().getCentre(); };

    const struct
    {
        const char* ending;
        const char* key; // after the typed name, or null
        bool clickElsewhere;
    } endings[] = {
        { "Return", "Return", false },
        { "Escape", "Escape", false },
        { "a click on the other channel's name", nullptr, true },
    };
    int expected = engine->snapshotManager.getCurrentIndex();
    for (const auto& e : endings)
    {
        SCOPED_TRACE (e.ending);
        const auto at = pointOn (name);
        ASSERT_TRUE (xdotool ({ "mousemove", "--sync", std::to_string (at.x), std::to_string (at.y), "click",
                                "--repeat", "2", "--delay", "80", "1" }));
        ASSERT_TRUE (runMessagesUntil ([&] { return name.isBeingEdited(); }, 10.0));
        ASSERT_TRUE (xdotool ({ "key", "ctrl+a" }));
        ASSERT_TRUE (xdotool ({ "type", "--delay", "30", "Vox" }));
        // The field takes the space as text.
        ASSERT_TRUE (xdotool ({ "key", "space" }));
        settleMessages (200);
        EXPECT_EQ (engine->snapshotManager.getCurrentIndex(), expected) << "a space typed into the name";
        ASSERT_TRUE (xdotool ({ "key", "BackSpace" }));
        if (e.key != nullptr)
        {
            ASSERT_TRUE (xdotool ({ "key", e.key }));
        }
        if (e.clickElsewhere)
        {
            const auto other = pointOn (rack.getColumn (1)->nameLabel);
            ASSERT_TRUE (xdotool ({ "mousemove", "--sync", std::to_string (other.x), std::to_string (other.y),
                                    "click", "1" }));
        }
        ASSERT_TRUE (runMessagesUntil ([&] { return ! name.isBeingEdited(); }, 10.0));
        settleMessages (300);

        ASSERT_TRUE (xdotool ({ "key", "space" }));
        expected = (expected + 1) % 2;
        EXPECT_TRUE (runMessagesUntil ([&] { return engine->snapshotManager.getCurrentIndex() == expected; }, 10.0))
            << "focus on " << (juce::Component::getCurrentlyFocusedComponent() == nullptr
                                   ? juce::String ("nothing")
                                   : juce::String (typeid (*juce::Component::getCurrentlyFocusedComponent()).name()));
    }
}

// On stage a touch on a locked control is answered in a notice that blocks
// nothing: the next Space steps the snapshots and a click on Mute All
// silences the rack at once, without an OK first.
TEST_F (MainWindowTest, InLiveModeALockedControlLeavesSpaceAndMuteAllWorking)
{
    WindowManager manager (TestDisplay::name());
    addChannels ({ 1, 1 });
    engine->scanManager.getKnownPluginList().addType (cachedDescription ("ZQ Test Latency"));
    ASSERT_TRUE (insertTestPlugin (engine->rackEngine, 1, 0, "ZQ Test Latency"));
    engine->snapshotManager.captureSnapshot ("A");
    engine->snapshotManager.captureSnapshot ("B");
    engine->performanceMode.setMode (PerformanceMode::Live);
    alerts.showOnScreenToo();
    open();
    ASSERT_TRUE (runMessagesUntil ([&] { return isFramed() && standsWhereTheDisplayHasIt(); }, 20.0));
    auto& main = window->getMainComponent();

    // The last channel holds a plug-in with latency: its removal is locked.
    ASSERT_TRUE (clickOn (main.getRackColumns().removeLastButton));
    ASSERT_TRUE (runMessagesUntil ([&] { return alerts.newestTitled ("Locked in Live Mode") >= 0; }, 10.0));
    settleMessages (300);
    EXPECT_EQ (main.getNoticeBoard().getNumNotices(), 1);
    EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0) << "nothing waits for an OK";

    ASSERT_TRUE (xdotool ({ "key", "space" }));
    EXPECT_TRUE (runMessagesUntil ([&] { return engine->snapshotManager.getCurrentIndex() == 0; }, 10.0))
        << "Space stepped the snapshots";
    ASSERT_TRUE (clickOn (main.muteAllButton));
    EXPECT_TRUE (runMessagesUntil ([&] { return main.isMuteAllActive(); }, 10.0)) << "Mute All took the click";
    EXPECT_EQ (engine->rackEngine.channels.size(), 2u);
}

// Mute All and Bypass All stay on until they are switched off: a channel's
// own MUTE or BYPASS clicked, a learned MIDI channel action, a new channel
// and a channel preset loaded leave them lit (switched off, they give every
// channel the flag it had before). Only a session opened without them puts
// them out with the rack they stood for. Each is done as the user does it,
// under a window manager; the buttons are lit again by clicks where needed.
TEST_F (MainWindowTest, MuteAllAndBypassAllStayOnUntilSwitchedOff)
{
    WindowManager manager (TestDisplay::name());
    auto& sessions = engine->sessionManager;
    const auto parent = juce::File (TestHome::path()).getChildFile ("global-switch-sessions");
    parent.deleteRecursively();
    ASSERT_TRUE (sessions.createSession ("Plain", parent));
    addChannels ({ 1, 1 });
    ASSERT_TRUE (runMessagesUntil ([&] { return sessions.isDirty(); }, 5.0));
    ASSERT_TRUE (sessions.saveSession());
    const auto plainSession = sessions.getCurrentFile();
    const auto preset = parent.getChildFile ("plain.zqcp");
    ASSERT_TRUE (preset.replaceWithText ("<Channel schemaVersion=\"1\" name=\"Plain\" type=\"mono\" channelBypassed=\"0\" muted=\"0\"/>"));
    auto& midi = engine->midiLearnManager;
    for (const auto& [action, cc] : { std::pair<const char*, int> { "channelMute:1", 21 }, { "channelBypass:1", 22 } })
    {
        midi.startLearning (action, -1);
        midi.handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (1, cc, 127));
    }

    open();
    auto& main = window->getMainComponent();
    auto& columns = main.getRackColumns();
    auto sendMidi = [&] (int cc) {
        std::thread input ([&] { midi.handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (1, cc, 127)); });
        input.join();
    };

    struct Case
    {
        const char* change;
        std::function<void()> make;
        bool muteAllGoesOut, bypassAllGoesOut;
    };
    const Case cases[] = {
        { "a channel's MUTE clicked", [&] { ASSERT_TRUE (clickOn (columns.getColumn (0)->muteButton)); }, false, false },
        { "a channel's BYPASS tapped twice",
          [&] {
              // However slow the machine, the taps are 0 ms apart. The clock
              // stands until the second tap has been taken: its events may
              // wait in the queue after xdotool has ended, and a tap taken
              // once the clock runs again finds the arm long lapsed.
              const Clock::Fake clock;
              auto& bypass = columns.getColumn (1)->bypassButton;
              ASSERT_TRUE (clickOn (bypass));
              ASSERT_TRUE (runMessagesUntil ([&] { return bypass.isArmed(); }, 10.0));
              ASSERT_TRUE (clickOn (bypass));
              ASSERT_TRUE (runMessagesUntil ([&] { return ! bypass.isArmed(); }, 10.0)) << "the second tap was not taken";
          },
          false, false },
        { "a learned MIDI control unmuting a channel", [&] { sendMidi (21); }, false, false },
        { "a learned MIDI control unbypassing a channel", [&] { sendMidi (22); }, false, false },
        { "\"+ Mono\" clicked", [&] { ASSERT_TRUE (clickOn (columns.addMonoButton)); }, false, false },
        { "a channel preset loaded",
          [&] {
              columns.getColumn (0)->onLoadPresetChosen ({ preset });
              ASSERT_GT (alerts.size(), 0);
              ASSERT_EQ (alerts.last().title, "Load channel preset?");
              ASSERT_TRUE (alerts.answerLast (0 /* Load */));
          },
          false, false }, // its flags are the ones the switches give back
        { "a session opened", [&] { ASSERT_TRUE (sessions.openSession (plainSession)); }, true, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.change);
        ASSERT_TRUE (runMessagesUntil ([&] { return columns.getNumColumns() == (int) engine->rackEngine.channels.size(); }, 10.0));
        if (! main.isMuteAllActive())
        {
            ASSERT_TRUE (clickOn (main.muteAllButton));
        }
        if (! main.isBypassAllActive())
        {
            ASSERT_TRUE (clickOn (main.bypassAllButton));
        }
        ASSERT_TRUE (runMessagesUntil ([&] { return main.isMuteAllActive() && main.isBypassAllActive(); }, 10.0));
        settleMessages (100);
        ASSERT_TRUE (main.muteAllButton.getToggleState() && main.bypassAllButton.getToggleState())
            << "both lit";

        c.make();
        EXPECT_TRUE (runMessagesUntil ([&] {
            return main.muteAllButton.getToggleState() != c.muteAllGoesOut
                   && main.bypassAllButton.getToggleState() != c.bypassAllGoesOut;
        }, 10.0)) << "Mute All lit: " << (int) main.muteAllButton.getToggleState()
                  << ", Bypass All lit: " << (int) main.bypassAllButton.getToggleState();
        EXPECT_EQ (main.isMuteAllActive(), ! c.muteAllGoesOut);
        EXPECT_EQ (main.isBypassAllActive(), ! c.bypassAllGoesOut);
        settleMessages (300);
        EXPECT_EQ (main.muteAllButton.getToggleState(), ! c.muteAllGoesOut) << "and it stays so";
        EXPECT_EQ (main.bypassAllButton.getToggleState(), ! c.bypassAllGoesOut) << "and it stays so";
    }
}

// The window as the display shows it, grabbed from the X server.
TEST_F (MainWindowTest, DisplayGrabOfTheEmptyRackShowsItsText)
{
    open();
    const auto file = juce::File (test::buildTree::outputFolder).getChildFile ("main-window-display.png");
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    // The window's first paint may still be on its way: it is painted again
    // and grabbed again until the grab shows the title, within a limit.
    const auto title = window->getMainComponent().titleLabel.getBounds();
    WindowCapture capture;
    int bright = 0;
    runMessagesUntil ([&] {
        window->repaint();
        window->getPeer()->performAnyPendingRepaintsNow();
        capture = WindowCapture::ofWindow ({}, xWindowId (*window));
        bright = 0;
        for (int y = title.getY(); capture.ok() && y < title.getBottom(); ++y)
            for (int x = title.getX(); x < title.getRight(); ++x)
                if (capture.image.getPixelAt (x, y).getBrightness() > 0.8f)
                    ++bright;
        return bright > 20;
    }, 10.0);
    ASSERT_TRUE (capture.ok()) << capture.error;
    ASSERT_TRUE (writePng (capture.image, file));
    std::cout << "display grab: " << file.getFullPathName() << std::endl;
    EXPECT_GT (bright, 20) << "no text in the title";
}
} // namespace
} // namespace zq::test
