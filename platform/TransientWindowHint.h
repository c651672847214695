#pragma once

namespace zq::platform
{
// Tells the window manager that one top-level window belongs to another
// (X11's WM_TRANSIENT_FOR): the manager then keeps it above its owner, raises
// it with its owner and leaves it out of the task bar. The framework has no
// way to say this, so it is said over a connection of our own; window ids
// are the server's, valid on any connection. Message thread only.
struct TransientWindowHint
{
    // False when the display could not be opened or an id is 0.
    static bool set (unsigned long window, unsigned long owner);
};
} // namespace zq::platform
