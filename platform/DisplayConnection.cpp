#include "platform/DisplayConnection.h"

#include "platform/DisplayLoss.h"

namespace zq::platform
{
namespace
{
int ignoreErrors (Display*, XErrorEvent*)
{
    return 0;
}
} // namespace

DisplayConnection::DisplayConnection (const char* name) : display (XOpenDisplay (name))
{
    if (display == nullptr)
        return;
    previous = XSetErrorHandler (ignoreErrors);
    DisplayLoss::keepProcessOnLoss (display);
}

DisplayConnection::~DisplayConnection()
{
    if (display == nullptr)
        return;
    // Errors of this connection's requests arrive by here, and are ignored.
    XSync (display, False);
    XSetErrorHandler (previous);
    XCloseDisplay (display);
}
} // namespace zq::platform
