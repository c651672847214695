#include "platform/WindowManagerPresence.h"

// Last: Xlib defines macros (None, Success, Status) that clash with other headers.
#include "platform/DisplayConnection.h"

#include <X11/Xatom.h>

namespace zq::platform
{
namespace
{
// The window a property of type WINDOW on window names, or 0.
Window windowProperty (Display* display, Window window, Atom property)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window named = 0;
    if (XGetWindowProperty (display, window, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data)
            == Success
        && data != nullptr && count == 1 && format == 32)
        named = *reinterpret_cast<Window*> (data);
    if (data != nullptr)
        XFree (data);
    return named;
}
} // namespace

bool WindowManagerPresence::runs()
{
    return runsOn (nullptr);
}

bool WindowManagerPresence::runsOn (const char* displayName)
{
    DisplayConnection server (displayName);
    if (server.display == nullptr)
        return false;

    // The root names the manager's check window. A name left by a manager
    // that is gone names a window that no longer exists: asking for its
    // attributes then fails (an X error, ignored by the connection).
    const Atom check = XInternAtom (server.display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == 0)
        return false;
    const Window child = windowProperty (server.display, DefaultRootWindow (server.display), check);
    XWindowAttributes attributes;
    return child != 0 && XGetWindowAttributes (server.display, child, &attributes) != 0;
}
} // namespace zq::platform
