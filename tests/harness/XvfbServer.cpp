/*
 * Starts a private Xvfb server and learns its display number through Xvfb's -displayfd option: the
 * server writes the number it chose, followed by a newline, to the write end of a pipe. The
 * constructor reads that number for up to 30 s, then confirms it by connecting to the display's
 * Unix socket. On any failure the child is stopped and the constructor throws. The destructor
 * stops the server through stopChild.
 */
#include "harness/XvfbServer.h"

#include "harness/ChildLaunch.h"
#include "harness/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zq::test
{
namespace
{
// Reads the display number Xvfb writes once it accepts connections.
int readDisplayNumber (int fd, pid_t server)
{
    std::string text;
    // The wait ends after 30 s, sooner when the pipe reaches end of file, or when Xvfb exits
    // without writing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd p { fd, POLLIN, 0 };
        // Waiting 100 ms per round lets the loop also notice a server that died without writing.
        if (poll (&p, 1, 100) > 0)
        {
            char buffer[32];
            const auto n = read (fd, buffer, sizeof (buffer));
            if (n <= 0)
                break; // the server closed its end without a number
            text.append (buffer, (size_t) n);
            // The number may arrive over several reads, so text gathers until the newline is
            // there.
            if (text.find ('\n') != std::string::npos)
                return std::atoi (text.c_str());
        }
        int status = 0;
        if (waitpid (server, &status, WNOHANG) == server)
            break;
    }
    return -1;
}

bool socketAcceptsConnections (int number)
{
    // A connect that succeeds on this display's socket means the server already accepts clients.
    const auto path = "/tmp/.X11-unix/X" + std::to_string (number);
    const int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // At most one byte less than the field is copied, and the value-initialised address keeps the
    // path terminated.
    path.copy (address.sun_path, sizeof (address.sun_path) - 1);
    const bool connected = connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
    close (fd);
    return connected;
}
} // namespace

XvfbServer::XvfbServer (const std::string& screen)
{
    // Xvfb chooses a free display number itself and reports it on this pipe
    // when it is ready: no race with other test processes picking numbers.
    int pipeEnds[2];
    if (pipe2 (pipeEnds, O_CLOEXEC) != 0)
        throw std::runtime_error ("no pipe for Xvfb");

    ChildLaunch launch;
    launch.args = { "Xvfb", "-displayfd", std::to_string (pipeEnds[1]), "-screen", "0", screen, "-nolisten", "tcp", "-noreset" };
    // The write end has to survive into Xvfb despite O_CLOEXEC, since -displayfd names that
    // descriptor.
    launch.keptDescriptors = { pipeEnds[1] };
    if (std::getenv ("ZQ_XVFB_VERBOSE") == nullptr)
        launch.standardOutput = launch.standardError = ChildLaunch::nowhere;
    pid = launch.start();
    // With this process's copy closed, a read sees end of file once Xvfb has gone without writing.
    close (pipeEnds[1]);
    if (pid > 0)
        number = readDisplayNumber (pipeEnds[0], pid);
    close (pipeEnds[0]);

    if (number < 0 || ! socketAcceptsConnections (number))
    {
        stop();
        throw std::runtime_error ("Xvfb did not start");
    }
}

XvfbServer::~XvfbServer()
{
    stop();
}

void XvfbServer::stop()
{
    stopChild (pid, 2.0);
    pid = -1;
}
} // namespace zq::test
