#include "platform/TransientWindowHint.h"

// Last: Xlib defines macros (None, Success, Status) that clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zq::platform
{
bool TransientWindowHint::set (unsigned long window, unsigned long owner)
{
    if (window == 0 || owner == 0)
        return false;

    // A connection per call: dialogs open seldom, and a connection kept for
    // the program's life would outlive the framework's own at shutdown.
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return false;
    XSetTransientForHint (display, (Window) window, (Window) owner);
    XSync (display, False);
    XCloseDisplay (display);
    return true;
}
} // namespace zq::platform
