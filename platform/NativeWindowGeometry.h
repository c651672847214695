#pragma once

#include <juce_graphics/juce_graphics.h>

#include <optional>

namespace zq::platform
{
// Where the display server has a top-level window now, in screen
// coordinates and without any frame: the truth, where the framework's own
// bounds already hold what it last asked for. Message thread only.
struct NativeWindowGeometry
{
    // Empty when the display cannot be opened or the window is gone.
    static std::optional<juce::Rectangle<int>> of (unsigned long window);

    // Whether a window manager has taken the window on (it has set the
    // window's WM_STATE). A window without a title bar never gets a frame
    // to say so.
    static bool isManaged (unsigned long window);

    // Whether the display server no longer has the window: another client
    // destroyed it (`xdotool windowclose`, a window manager's kill). The
    // framework is not told of that. False when it cannot be told (no
    // display).
    static bool isDestroyed (unsigned long window);
};
} // namespace zq::platform
