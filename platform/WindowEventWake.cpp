#include "platform/WindowEventWake.h"

// Last: Xlib defines macros (None, Success, Status) that clash with other headers.
#include "platform/DisplayConnection.h"

#include <X11/Xatom.h>

namespace zq::platform
{
void WindowEventWake::wake (unsigned long window)
{
    if (window == 0)
        return;
    DisplayConnection server;
    if (server.display == nullptr)
        return;
    // Appending nothing changes nothing, yet the window's owner hears of it.
    const Atom wake = XInternAtom (server.display, "_ZQ_WAKE", False);
    const unsigned char nothing = 0;
    XChangeProperty (server.display, (Window) window, wake, XA_CARDINAL, 32, PropModeAppend, &nothing, 0);
}
} // namespace zq::platform
