#pragma once

// Last in any file that includes this: Xlib defines macros (None, Success,
// Status) that clash with other headers.
#include <X11/Xlib.h>

namespace zq::platform
{
// A connection of our own to the display server, for one question or one
// change about a top-level window; open only while it is in scope. Errors
// on it (a window gone meanwhile) are ignored: the caller sees a request
// that did nothing. Not kept for the program's life, which would outlive
// the framework's own connection at shutdown. Message thread only.
class DisplayConnection
{
public:
    // To the program's display, or to the one named (":99").
    explicit DisplayConnection (const char* name = nullptr);
    ~DisplayConnection();

    // Null when the display cannot be opened.
    Display* const display;

    DisplayConnection (const DisplayConnection&) = delete;
    DisplayConnection& operator= (const DisplayConnection&) = delete;

private:
    XErrorHandler previous = nullptr;
};
} // namespace zq::platform
