#include "platform/NativeWindowGeometry.h"

// Last: Xlib defines macros (None, Success, Status) that clash with other headers.
#include <X11/Xlib.h>

namespace zq::platform
{
namespace
{
int ignoreErrors (Display*, XErrorEvent*)
{
    return 0;
}
} // namespace

std::optional<juce::Rectangle<int>> NativeWindowGeometry::of (unsigned long window)
{
    if (window == 0)
        return std::nullopt;

    // A connection per call, as for the transient hint: asked only while a
    // window is being placed.
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return std::nullopt;

    auto* previous = XSetErrorHandler (ignoreErrors);
    std::optional<juce::Rectangle<int>> geometry;
    Window root = 0, child = 0;
    int x = 0, y = 0, rootX = 0, rootY = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    if (XGetGeometry (display, (Window) window, &root, &x, &y, &width, &height, &border, &depth) != 0
        && XTranslateCoordinates (display, (Window) window, root, 0, 0, &rootX, &rootY, &child) != 0)
        geometry = juce::Rectangle<int> (rootX, rootY, (int) width, (int) height);
    XSync (display, False);
    XSetErrorHandler (previous);
    XCloseDisplay (display);
    return geometry;
}
} // namespace zq::platform
