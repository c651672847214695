#pragma once

#include <juce_events/juce_events.h>

namespace zq::platform
{
// Hands the X events Xlib has already read to the framework's reader.
//
// The framework reads its X connection only when the socket turns readable.
// But each round trip it makes while opening, moving or closing a window
// (XSync and the like) reads everything waiting on the socket into Xlib's
// queue, so those events no longer wake the reader. With no further X
// traffic (nobody at the mouse during a show) they stay queued, and every
// window opened or closed adds more: the queue, and the memory Xlib keeps
// for it, only grows. While an instance lives, a timer checks the queue (a
// local count, no round trip) and lets the framework read it whenever
// events are waiting.
//
// Message thread only. Without an X display it does nothing.
class XEventQueueDrain : private juce::Timer
{
public:
    explicit XEventQueueDrain (int intervalMs = 250);
    ~XEventQueueDrain() override;

    // Events Xlib holds read but not yet handed out (0 without a display).
    static int queuedEvents();

    // Lets the framework's reader take every queued event now.
    static void drainNow();

private:
    void timerCallback() override;

    JUCE_DECLARE_NON_COPYABLE (XEventQueueDrain)
};
} // namespace zq::platform
