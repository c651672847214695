/*
 * Marks an X11 window to stay above others over a connection of its own: a hidden window gets the
 * state property written directly, a shown one gets a request sent to the window manager.
 */
#include "platform/StaysAboveHint.h"

// Last: Xlib defines macros (None, Success, Status) that clash with other headers.
#include "platform/DisplayConnection.h"

#include <X11/Xatom.h>

namespace zq::platform
{
namespace
{
// Reads up to 64 atoms of the window's state property and reports whether wanted is among them; a
// missing property, another type or another format gives false.
bool stateHolds (Display* display, Window window, Atom state, Atom wanted)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool holds = false;
    if (XGetWindowProperty (display, window, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data)
            == Success
        && data != nullptr)
    {
        if (type == XA_ATOM && format == 32)
        {
            const auto* atoms = reinterpret_cast<const Atom*> (data);
            for (unsigned long i = 0; i < count && ! holds; ++i)
                holds = atoms[i] == wanted;
        }
        XFree (data);
    }
    return holds;
}
} // namespace

bool StaysAboveHint::set (unsigned long windowId)
{
    if (windowId == 0)
        return false;
    DisplayConnection server;
    if (server.display == nullptr)
        return false;
    auto* display = server.display;
    const auto window = (Window) windowId;
    const Atom state = XInternAtom (display, "_NET_WM_STATE", False);
    const Atom above = XInternAtom (display, "_NET_WM_STATE_ABOVE", False);

    XWindowAttributes attributes {};
    // A window whose attributes cannot be read counts as unmapped, so its property is written
    // instead of a request being sent.
    const bool mapped = XGetWindowAttributes (display, window, &attributes) != 0 && attributes.map_state != IsUnmapped;
    // Checking first keeps repeated calls while hidden from appending the same atom again.
    if (! mapped)
    {
        // Read by the manager when the window is mapped.
        if (! stateHolds (display, window, state, above))
            XChangeProperty (display, window, state, XA_ATOM, 32, PropModeAppend,
                             reinterpret_cast<const unsigned char*> (&above), 1);
        return true;
    }

    // A managed window's state is the manager's: it is asked.
    XEvent request {};
    request.xclient.type = ClientMessage;
    request.xclient.window = window;
    request.xclient.message_type = state;
    request.xclient.format = 32;
    request.xclient.data.l[0] = 1; // add
    request.xclient.data.l[1] = (long) above;
    request.xclient.data.l[2] = 0;
    request.xclient.data.l[3] = 1; // from an ordinary application
    // Sent to the root window with the redirect and notify masks, as the window-manager hints
    // standard asks, so the manager receives it rather than the window.
    XSendEvent (display, DefaultRootWindow (display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                &request);
    return true;
}
} // namespace zq::platform
