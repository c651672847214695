// The display server going away (a logout) while the program is connected
// to it: the program hears of it and its process goes on, so that it can
// shut down in order, instead of the X library ending it inside the call
// that found the connection broken. In child processes of their own: the
// handlers are the process's.

#include "platform/DisplayLoss.h"

#include "harness/XvfbServer.h"

#include <gtest/gtest.h>

#include <memory>

#include <unistd.h>

// Last: Xlib's macros clash with the headers above.
#include "platform/DisplayConnection.h"

namespace zq::platform
{
namespace
{
enum class Connection
{
    watched,   // the one handed to watch (the framework's, in the program)
    programOwn // one of the program's own, opened later
};

void loseTheDisplay (Connection which)
{
    auto server = std::make_unique<test::XvfbServer>();
    const auto name = server->displayName();
    ::Display* watched = XOpenDisplay (name.c_str());
    if (watched == nullptr)
        _exit (2);
    int told = 0;
    DisplayLoss::watch ([&told] { ++told; }, watched);
    DisplayConnection own (name.c_str());
    if (own.display == nullptr)
        _exit (2);

    server.reset();
    XSync (which == Connection::watched ? watched : own.display, False);
    // Later requests on a lost connection do nothing, and tell no more.
    XSync (which == Connection::watched ? watched : own.display, False);
    _exit (told == 1 ? 0 : 3);
}

TEST (DisplayLossTest, TheLossIsToldOnceAndTheProcessGoesOn)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    for (const auto which : { Connection::watched, Connection::programOwn })
    {
        SCOPED_TRACE ((int) which);
        EXPECT_EXIT (loseTheDisplay (which), ::testing::ExitedWithCode (0), "");
    }
}
} // namespace
} // namespace zq::platform
