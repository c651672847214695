// Display numbers are the machine's. Another suite's servers may hold them
// where a test cannot see their lock files and sockets in /tmp (behind that
// suite's own /tmp, say), sharing with it only the listening addresses in
// the abstract namespace. A program test's private display never takes such
// a number: its window manager starts on a server of its own.

#include "ProgramTestSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace zq::test
{
namespace
{
// Listens where an X server of display number listens in the abstract
// namespace, as one whose files are out of sight; -1 when it cannot.
int holdDisplayOutOfSight (int number)
{
    const int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const auto name = "/tmp/.X11-unix/X" + std::to_string (number);
    name.copy (address.sun_path + 1, sizeof (address.sun_path) - 2); // a leading NUL: abstract
    const auto length = (socklen_t) (offsetof (sockaddr_un, sun_path) + 1 + name.size());
    if (bind (fd, reinterpret_cast<sockaddr*> (&address), length) != 0 || listen (fd, 1) != 0)
    {
        close (fd);
        return -1;
    }
    return fd;
}

TEST (PrivateDisplay, NeverTakesANumberAnotherServerHoldsOutOfSight)
{
    if (std::getenv ("ZQ_DISPLAYS_HELD_COPY") == nullptr)
    {
        const auto copy = runThisTestAgain ({ { "ZQ_DISPLAYS_HELD_COPY", "1" } }, 150.0);
        EXPECT_TRUE (copy.succeeded()) << copy.output;
        return;
    }

    // A network namespace of its own, inherited by the servers it starts:
    // the stand-ins hold their numbers for this copy alone, never for the
    // other tests on the machine.
    ASSERT_EQ (unshare (CLONE_NEWNET), 0) << std::strerror (errno);
    constexpr int heldNumbers = 600;
    std::vector<int> held;
    for (int number = 0; number < heldNumbers; ++number)
        held.push_back (holdDisplayOutOfSight (number));
    ASSERT_EQ (std::count (held.begin(), held.end(), -1), 0) << "a stand-in could not take its number";

    {
        PrivateDisplay display;
        ASSERT_TRUE (display.isRunning());
        EXPECT_GE (std::stoi (display.displayName().substr (1)), heldNumbers) << display.displayName();
    }
    for (const int fd : held)
        close (fd);
}
} // namespace
} // namespace zq::test
