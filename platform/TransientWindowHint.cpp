#include "platform/TransientWindowHint.h"

// Last: Xlib defines macros (None, Success, Status) that clash with other headers.
#include "platform/DisplayConnection.h"

#include <X11/Xutil.h>

namespace zq::platform
{
bool TransientWindowHint::set (unsigned long window, unsigned long owner)
{
    if (window == 0 || owner == 0)
        return false;
    DisplayConnection server;
    if (server.display == nullptr)
        return false;
    XSetTransientForHint (server.display, (Window) window, (Window) owner);
    return true;
}
} // namespace zq::platform
