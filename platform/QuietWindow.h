#pragma once

namespace zq::platform
{
// A top-level window that shows and rises without taking the keyboard from
// the window the user works in. The framework cannot say this: its windows
// ask for the focus when mapped and raised. Said over a connection of our
// own; window ids are the server's, valid on any connection. Message thread
// only.
struct QuietWindow
{
    // Before the window is mapped: X11's input hint becomes False, so the
    // window manager gives it the focus neither when it maps it nor when it
    // is clicked. False when the display could not be opened or the id is 0.
    static bool keepKeyboardAway (unsigned long window);

    // Before the window is mapped: the window manager keeps it in the layer
    // above ordinary windows, so that no window raised later covers it.
    // Asked by name each time: the framework looks the state's name up once,
    // when the program starts, and never asks for the state when no window
    // manager had named it by then (a manager started after the program, or
    // restarted). False when the display could not be opened or the id is 0.
    static bool keepAbove (unsigned long window);

    // Puts the window above the others of its layer, leaving the focus where
    // it is: asked of the window manager as a pager asks (which the manager
    // grants, where it may refuse an application), or done directly where no
    // manager runs. False when the display could not be opened or the id is 0.
    static bool raise (unsigned long window);
};
} // namespace zq::platform
