#pragma once

namespace zq::platform
{
// The framework reads its display connection only when the connection's
// socket turns readable. Events that arrive while it waits for the answer
// to one of its own requests are read then and queued inside the client
// library, where they wait until something else comes over the socket: a
// window manager's news of a frame or a move may then go unseen for as long
// as nobody touches the mouse. Waking is a harmless change to one of the
// framework's own windows; the news of it makes the socket readable, and
// the framework then handles everything queued. Message thread only.
struct WindowEventWake
{
    static void wake (unsigned long window);
};
} // namespace zq::platform
