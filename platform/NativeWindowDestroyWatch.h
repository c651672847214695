#pragma once

#include <juce_core/juce_core.h>

#include <functional>

// Xlib's Display, without its header's macros.
struct _XDisplay;

namespace zq::platform
{
// Tells when another client destroys one of the watched windows on the
// display (`xdotool windowclose`, a window manager's kill). The framework
// reads that news for its own windows and drops it: its window then still
// takes itself for shown and in front, and the program's clicks under
// where it stood go nowhere. This watch has a display connection of its
// own, which asks for the windows' structure news beside the framework's
// (any number of clients may), and reads it on the message thread.
//
// onDestroyed runs on the message thread, once per watched window, when it
// is destroyed by whoever: the caller tells the program's own deletions
// (the window is no longer its) from another client's. Without a display
// it does nothing. Message thread only.
class NativeWindowDestroyWatch
{
public:
    explicit NativeWindowDestroyWatch (std::function<void (unsigned long window)> onDestroyed);
    ~NativeWindowDestroyWatch();

    // Starts watching the window (0 does nothing). A window already gone
    // when it is asked for is not told of: its destruction came before.
    void watch (unsigned long window);

    bool isWatching (unsigned long window) const;

private:
    bool connect();
    void readEvents();

    std::function<void (unsigned long)> onDestroyed;
    _XDisplay* display = nullptr;
    int descriptor = -1;
    juce::Array<unsigned long> watched;

    JUCE_DECLARE_NON_COPYABLE (NativeWindowDestroyWatch)
};
} // namespace zq::platform
