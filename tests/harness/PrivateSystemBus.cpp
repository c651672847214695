/*
 * Runs a private dbus-daemon as the system bus for one test process and points
 * DBUS_SYSTEM_BUS_ADDRESS at it while the object lives. The constructor saves any earlier value of
 * that variable. start() then makes a folder under the test home, writes a configuration that
 * allows everything on a socket there, launches the daemon and waits until the socket accepts a
 * connection; only then is the variable set. On failure problem holds the reason and stop() clears
 * up, and the destructor stops the daemon, removes the folder and restores or unsets the variable.
 */
#include "harness/PrivateSystemBus.h"

#include "harness/ChildLaunch.h"
#include "harness/TestHome.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zq::test
{
namespace
{
// Anyone may connect, own any name and call anything: the bus exists for one
// test process only.
std::string configurationFor (const std::string& socketPath)
{
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <listen>unix:path=" + socketPath + "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

bool acceptsConnections (const std::string& socketPath)
{
    // Answers whether a connect succeeds at this moment; the probe closes at once without speaking
    // the bus protocol. The path is cut to fit sun_path, which leaves its last byte zero.
    const int probe = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy (address.sun_path, socketPath.c_str(), sizeof (address.sun_path) - 1);
    const bool connected = connect (probe, (const sockaddr*) &address, sizeof address) == 0;
    close (probe);
    return connected;
}
} // namespace

PrivateSystemBus::PrivateSystemBus()
{
    if (const char* previous = std::getenv ("DBUS_SYSTEM_BUS_ADDRESS"))
    {
        // Whether the variable was set is kept apart from its value, so the destructor can tell
        // unset from set to an empty string.
        hadPreviousAddress = true;
        previousAddress = previous;
    }

    // After a failure the environment is left as it was, because setenv runs only at the end of a
    // successful start().
    if (! start())
        stop();
}

PrivateSystemBus::~PrivateSystemBus()
{
    stop();
    if (hadPreviousAddress)
        setenv ("DBUS_SYSTEM_BUS_ADDRESS", previousAddress.c_str(), 1);
    else
        unsetenv ("DBUS_SYSTEM_BUS_ADDRESS");
}

bool PrivateSystemBus::start()
{
    std::string pattern = TestHome::path() + "/bus-XXXXXX";
    if (mkdtemp (pattern.data()) == nullptr)
    {
        problem = "cannot make the bus folder";
        return false;
    }
    // folder is set only after mkdtemp succeeds, so stop() skips cleanup when no folder was made.
    folder = pattern;
    socketPath = folder + "/system_bus_socket";
    busAddress = "unix:path=" + socketPath;

    const auto configFile = folder + "/bus.conf";
    // Written before the launch, because the daemon reads the file named by --config-file when it
    // starts.
    std::ofstream (configFile) << configurationFor (socketPath);

    // Its complaints about limits it may not raise would only clutter the
    // test output. Started as every helper server is, it ends with the test
    // process however that ends (a crash too).
    ChildLaunch launch;
    launch.args = { "dbus-daemon", "--config-file=" + configFile, "--nofork", "--nopidfile", "--nosyslog" };
    launch.standardError = ChildLaunch::nowhere;
    // A negative daemon means the launch itself failed; a daemon that starts and then exits is
    // caught in waitUntilListening.
    daemon = launch.start();
    if (daemon < 0)
    {
        problem = "cannot start dbus-daemon (is the dbus-daemon package installed?)";
        return false;
    }

    if (! waitUntilListening())
        return false;

    // Set only once the socket answers, so a client that reads the variable never finds a bus that
    // is not listening yet.
    setenv ("DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), 1);
    return true;
}

bool PrivateSystemBus::waitUntilListening()
{
    // Tries to connect before checking for an exit, so a daemon that is already listening counts
    // as up; polls every 10 ms for up to 20 s.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    while (std::chrono::steady_clock::now() < giveUp)
    {
        if (acceptsConnections (socketPath))
            return true;
        int status = 0;
        if (waitpid (daemon, &status, WNOHANG) == daemon)
        {
            // waitpid has already reaped the child, so daemon is cleared and stop() never signals
            // or waits on a pid that may since have been reused.
            daemon = -1;
            problem = "dbus-daemon ended at start";
            return false;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    problem = "dbus-daemon did not listen";
    return false;
}

void PrivateSystemBus::stop()
{
    if (daemon > 0)
    {
        // SIGTERM first, then polling for 10 s; past that, SIGKILL and a blocking waitpid reap the
        // child. Any waitpid result other than 0 also ends the loop.
        kill (daemon, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
        while (waitpid (daemon, nullptr, WNOHANG) == 0)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                kill (daemon, SIGKILL);
                waitpid (daemon, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
        daemon = -1;
    }
    // Removes only the socket, the configuration and then the folder; rmdir leaves the folder in
    // place if anything else is still in it.
    if (! folder.empty())
    {
        unlink (socketPath.c_str());
        unlink ((folder + "/bus.conf").c_str());
        rmdir (folder.c_str());
    }
}

std::string PrivateSystemBus::nowhereAddress()
{
    // Names a socket path in the test home that this class never creates or listens on.
    return "unix:path=" + TestHome::path() + "/no-system-bus";
}
} // namespace zq::test
