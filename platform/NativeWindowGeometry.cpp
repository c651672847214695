/*
 * Queries the X server about one window at a time. Each call uses a local DisplayConnection and
 * gives the empty or false answer for window 0 or when no display is available.
 */
#include "platform/NativeWindowGeometry.h"

// Last: Xlib defines macros (None, Success, Status) that clash with other headers.
#include "platform/DisplayConnection.h"

namespace zq::platform
{
std::optional<juce::Rectangle<int>> NativeWindowGeometry::of (unsigned long window)
{
    if (window == 0)
        return std::nullopt;
    DisplayConnection server;
    if (server.display == nullptr)
        return std::nullopt;

    Window root = 0, child = 0;
    int x = 0, y = 0, rootX = 0, rootY = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    // XGetGeometry gives the size, but its x and y are relative to the parent, which may be a
    // window manager's frame. The position therefore comes from translating the window's origin to
    // root coordinates: at 10,20 inside a frame at 100,50 it becomes 110,70. The border is not
    // included.
    if (XGetGeometry (server.display, (Window) window, &root, &x, &y, &width, &height, &border, &depth) != 0
        && XTranslateCoordinates (server.display, (Window) window, root, 0, 0, &rootX, &rootY, &child) != 0)
        return juce::Rectangle<int> (rootX, rootY, (int) width, (int) height);
    return std::nullopt;
}

bool NativeWindowGeometry::isManaged (unsigned long window)
{
    if (window == 0)
        return false;
    DisplayConnection server;
    if (server.display == nullptr)
        return false;

    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads at most two longs of WM_STATE. A missing property returns type 0 (None), so managed
    // needs a real type and at least one item.
    const Atom wmState = XInternAtom (server.display, "WM_STATE", False);
    const bool managed = XGetWindowProperty (server.display, (Window) window, wmState, 0, 2, False, AnyPropertyType,
                                             &type, &format, &count, &after, &data)
                             == Success
                         && type != 0 && count > 0;
    // Freed whenever the server returned data, whatever the outcome.
    if (data != nullptr)
        XFree (data);
    return managed;
}

bool NativeWindowGeometry::isDestroyed (unsigned long window)
{
    if (window == 0)
        return false;
    DisplayConnection server;
    if (server.display == nullptr)
        return false;

    XWindowAttributes attributes;
    // XGetWindowAttributes returns 0 when the request fails; any such failure counts as destroyed.
    return XGetWindowAttributes (server.display, (Window) window, &attributes) == 0;
}
} // namespace zq::platform
