#include "platform/WindowManagerPresence.h"

// Last: Xlib defines macros (None, Success, Status) that clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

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

int ignoreErrors (Display*, XErrorEvent*)
{
    return 0;
}
} // namespace

bool WindowManagerPresence::runs()
{
    // A connection per call, as for the transient hint: asked seldom.
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return false;

    // The root names the manager's check window. A name left by a manager
    // that is gone names a window that no longer exists: asking for its
    // attributes then fails (an X error, ignored here).
    auto* previous = XSetErrorHandler (ignoreErrors);
    const Atom check = XInternAtom (display, "_NET_SUPPORTING_WM_CHECK", True);
    bool found = false;
    if (check != 0)
        if (const Window child = windowProperty (display, DefaultRootWindow (display), check); child != 0)
        {
            XWindowAttributes attributes;
            found = XGetWindowAttributes (display, child, &attributes) != 0;
        }
    XSync (display, False);
    XSetErrorHandler (previous);
    XCloseDisplay (display);
    return found;
}
} // namespace zq::platform
