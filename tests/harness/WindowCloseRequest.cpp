/*
 * Asks an X window to close by sending it a WM_PROTOCOLS client message that carries the
 * WM_DELETE_WINDOW atom, over a connection opened just for this. The result is whether Xlib
 * accepted the send, not whether the window closed.
 */
#include "WindowCloseRequest.h"

// Xlib's macros (None, Status, Bool...) stay inside this file.
#include <X11/Xlib.h>

namespace zq::test
{
bool requestWindowClose (const std::string& display, unsigned long windowId)
{
    ::Display* connection = XOpenDisplay (display.c_str());
    if (connection == nullptr)
        return false;

    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = (::Window) windowId;
    event.xclient.message_type = XInternAtom (connection, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) XInternAtom (connection, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;

    const bool sent = XSendEvent (connection, (::Window) windowId, False, NoEventMask, &event) != 0;
    // Flushes the event to the server before the connection is closed.
    XFlush (connection);
    XCloseDisplay (connection);
    return sent;
}
} // namespace zq::test
