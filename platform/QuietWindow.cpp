#include "platform/QuietWindow.h"

#include "platform/WindowManagerPresence.h"

// Last: Xlib defines macros (None, Success, Status) that clash with other headers.
#include "platform/DisplayConnection.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace zq::platform
{
namespace
{
// EWMH: a request's source is 2 when it comes from a pager or the user.
constexpr long sourceIsPager = 2;
} // namespace

bool QuietWindow::keepKeyboardAway (unsigned long window)
{
    if (window == 0)
        return false;
    DisplayConnection server;
    if (server.display == nullptr)
        return false;

    XWMHints* hints = XGetWMHints (server.display, (Window) window);
    if (hints == nullptr)
        hints = XAllocWMHints();
    if (hints == nullptr)
        return false;
    hints->flags |= InputHint;
    hints->input = False;
    XSetWMHints (server.display, (Window) window, hints);
    XFree (hints);
    return true;
}

bool QuietWindow::keepAbove (unsigned long window)
{
    if (window == 0)
        return false;
    DisplayConnection server;
    if (server.display == nullptr)
        return false;

    // Added to what the framework may have asked for already (the manager
    // reads the list once, when it takes the window on).
    Atom above = XInternAtom (server.display, "_NET_WM_STATE_ABOVE", False);
    XChangeProperty (server.display, (Window) window, XInternAtom (server.display, "_NET_WM_STATE", False), XA_ATOM, 32,
                     PropModeAppend, reinterpret_cast<unsigned char*> (&above), 1);
    return true;
}

bool QuietWindow::raise (unsigned long window)
{
    if (window == 0)
        return false;
    const bool managed = WindowManagerPresence::runs();
    DisplayConnection server;
    if (server.display == nullptr)
        return false;

    if (! managed)
    {
        XRaiseWindow (server.display, (Window) window);
        return true;
    }

    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = (Window) window;
    event.xclient.message_type = XInternAtom (server.display, "_NET_RESTACK_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = sourceIsPager;
    event.xclient.data.l[1] = 0; // no sibling: above every window of its layer
    event.xclient.data.l[2] = Above;
    XSendEvent (server.display, DefaultRootWindow (server.display), False,
                SubstructureRedirectMask | SubstructureNotifyMask, &event);
    return true;
}
} // namespace zq::platform
