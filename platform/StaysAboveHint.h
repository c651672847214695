#pragma once

namespace zq::platform
{
// Tells the window manager to keep a top-level window above the others
// (_NET_WM_STATE_ABOVE). The framework says so only when it makes the native
// window; a manager forgets a window's state when the window is hidden
// (unmapped), so a window shown again would come back as an ordinary one.
// Said before the window is shown again, as the initial state the manager
// reads when it maps it; to a window already on screen, as a request to the
// manager. Over a connection of our own, like the other window hints.
// Message thread only.
struct StaysAboveHint
{
    // False when the display could not be opened or the id is 0.
    static bool set (unsigned long window);
};
} // namespace zq::platform
