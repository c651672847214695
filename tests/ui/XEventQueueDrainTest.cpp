// X events that the framework's own round trips read off the socket must
// still be handed out, or Xlib's queue grows with every window opened and
// closed while nobody is at the mouse.

#include "platform/XEventQueueDrain.h"
#include "uiharness/UiTest.h"

namespace zq
{
namespace
{
using platform::XEventQueueDrain;

// Not a window test's base, which runs a drain of its own.
class XEventQueueDraining : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI gui;

    // A window shown and deleted again: the framework syncs with the server
    // on the way, which reads whatever events are waiting into the queue.
    static void openAndCloseWindows (int count)
    {
        for (int i = 0; i < count; ++i)
        {
            juce::DocumentWindow window ("Queue " + juce::String (i), juce::Colours::black,
                                         juce::DocumentWindow::closeButton, true);
            window.setUsingNativeTitleBar (true);
            window.setBounds (100 + 10 * i, 100, 300, 200);
            window.setVisible (true);
            test::pumpMessages (50);
            window.setBounds (150, 120 + 10 * i, 320, 220);
        }
    }
};

TEST_F (XEventQueueDraining, EventsLeftQueuedByWindowsAreHandedOut)
{
    openAndCloseWindows (5);
    test::pumpMessages (200);
    ASSERT_GT (XEventQueueDrain::queuedEvents(), 0)
        << "the framework alone leaves the events its round trips read sitting in the queue";

    XEventQueueDrain drain (20);
    EXPECT_TRUE (test::waitUntil ([] { return XEventQueueDrain::queuedEvents() == 0; }));

    // And it stays bounded however many windows come and go.
    openAndCloseWindows (10);
    EXPECT_TRUE (test::waitUntil ([] { return XEventQueueDrain::queuedEvents() == 0; }));
}
} // namespace
} // namespace zq
