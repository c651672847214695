#include "platform/NativeWindowDestroyWatch.h"

#include "platform/DisplayLoss.h"

#include <juce_events/juce_events.h>

// Last: Xlib defines macros (None, Success, Status) that clash with other headers.
#include <X11/Xlib.h>

namespace zq::platform
{
NativeWindowDestroyWatch::NativeWindowDestroyWatch (std::function<void (unsigned long)> onDestroyedToCall)
    : onDestroyed (std::move (onDestroyedToCall))
{
}

NativeWindowDestroyWatch::~NativeWindowDestroyWatch()
{
    if (display == nullptr)
        return;
    juce::LinuxEventLoop::unregisterFdCallback (descriptor);
    XCloseDisplay (display);
}

// Opened at the first window watched, so a program or test that shows no
// editor holds no second connection. Errors on it (a window gone before it
// was watched) go to the process's X error handler, which the framework
// set to ignore them.
bool NativeWindowDestroyWatch::connect()
{
    if (display != nullptr)
        return true;
    display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return false;
    DisplayLoss::keepProcessOnLoss (display);
    descriptor = ConnectionNumber (display);
    juce::LinuxEventLoop::registerFdCallback (descriptor, [this] (int) { readEvents(); });
    return true;
}

void NativeWindowDestroyWatch::watch (unsigned long window)
{
    if (window == 0 || isWatching (window) || ! connect())
        return;
    watched.add (window);
    XSelectInput (display, (Window) window, StructureNotifyMask);
    XFlush (display);
}

bool NativeWindowDestroyWatch::isWatching (unsigned long window) const
{
    return watched.contains (window);
}

// Only the events already read by the X library or waiting on the socket:
// never blocks.
void NativeWindowDestroyWatch::readEvents()
{
    while (display != nullptr && XPending (display) > 0)
    {
        XEvent event;
        XNextEvent (display, &event);
        if (event.type != DestroyNotify)
            continue;
        const auto window = (unsigned long) event.xdestroywindow.window;
        if (! isWatching (window))
            continue;
        watched.removeAllInstancesOf (window);
        if (onDestroyed)
            onDestroyed (window); // may delete windows, never this watch
    }
}
} // namespace zq::platform
