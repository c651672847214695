#include "platform/XEventQueueDrain.h"

// The framework's X declarations (its window system and the X library it
// loads at run time) are only visible with this switch.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_events/native/juce_linux_EventLoopInternal.h>

namespace zq::platform
{
namespace
{
::Display* frameworkDisplay()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    return windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
}
} // namespace

XEventQueueDrain::XEventQueueDrain (int intervalMs)
{
    startTimer (juce::jmax (10, intervalMs));
}

XEventQueueDrain::~XEventQueueDrain()
{
    stopTimer();
}

int XEventQueueDrain::queuedEvents()
{
    auto* display = frameworkDisplay();
    if (display == nullptr)
        return 0;

    juce::XWindowSystemUtilities::ScopedXLock xLock;
    return juce::X11Symbols::getInstance()->xEventsQueued (display, QueuedAlready);
}

void XEventQueueDrain::drainNow()
{
    auto* display = frameworkDisplay();
    if (display == nullptr)
        return;

    // The reader registered for the connection's socket takes every queued
    // event and dispatches it, as if the socket had turned readable.
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (
        juce::X11Symbols::getInstance()->xConnectionNumber (display));
}

void XEventQueueDrain::timerCallback()
{
    if (queuedEvents() > 0)
        drainNow();
}
} // namespace zq::platform
