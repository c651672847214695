#pragma once

namespace zq::platform
{
// Whether a window manager has taken the screen of the program's display
// (an EWMH manager names itself on the root window). Without one no window
// is ever framed, moved or focused but by the program itself: a bare stage
// machine, or a test display. Message thread only.
struct WindowManagerPresence
{
    // False also when the display cannot be opened.
    static bool runs();

    // The same for the display named (":99").
    static bool runsOn (const char* displayName);
};
} // namespace zq::platform
