#pragma once

#include <functional>

// Xlib's Display, without its header's macros.
struct _XDisplay;

namespace zq::platform
{
// The loss of the connection to the X display (a logout, the display server
// ending) as a call the program can answer by shutting down in order. The X
// library's own answer is to end the process where it stands, from inside
// whichever call found the connection broken, and the framework's is no
// better. Once the connection is lost, every further request on it does
// nothing, so windows can still be closed and the shutdown run.
class DisplayLoss
{
public:
    // onLoss runs once, on the thread whose X call found the connection
    // broken (the message thread for the framework's connection), inside that
    // call: it should only post what is to happen. Watches the framework's
    // connection, or the one given; later calls add connections and replace
    // onLoss. Message thread only.
    static void watch (std::function<void()> onLoss, _XDisplay* connection = nullptr);

    // Keeps a loss found on this connection from ending the process (and
    // tells of it like one on a watched connection). For connections of the
    // program's own beside the framework's.
    static void keepProcessOnLoss (_XDisplay* connection);
};
} // namespace zq::platform
