// The X event drain with no framework X connection (never opened, or
// closed at shutdown): nothing is queued and draining touches no display.

#include "platform/XEventQueueDrain.h"

#include <gtest/gtest.h>

// After the test framework: the X headers define names it uses.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
namespace
{
TEST (XEventQueueDrainWithoutDisplay, CountsNothingAndDrainsNothing)
{
    // The X library loaded, as it stays after the window system has gone.
    ASSERT_TRUE (juce::X11Symbols::getInstance()->loadAllSymbols());
    ASSERT_EQ (juce::XWindowSystem::getInstanceWithoutCreating(), nullptr);

    EXPECT_EQ (platform::XEventQueueDrain::queuedEvents(), 0);
    platform::XEventQueueDrain::drainNow();
}
} // namespace
} // namespace zq
