#include "harness/WindowManager.h"
#include "harness/ChildLaunch.h"
#include "harness/ChildProcess.h"
#include "platform/WindowManagerPresence.h"

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// Last: Xlib defines macros (None, Success, Status) that clash with other headers.
#include "platform/DisplayConnection.h"

#include <X11/Xatom.h>

namespace zq::test
{
namespace
{
// How the child ended, or empty while it runs.
std::string endOf (pid_t pid)
{
    int status = 0;
    if (waitpid (pid, &status, WNOHANG) != pid)
        return {};
    if (WIFEXITED (status))
        return "exit code " + std::to_string (WEXITSTATUS (status));
    if (WIFSIGNALED (status))
        return "signal " + std::to_string (WTERMSIG (status));
    return "ended";
}

std::string contentsOf (const std::string& path)
{
    std::ifstream file (path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool hasProperty (Display* display, Window window, Atom property)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool has = XGetWindowProperty (display, window, property, 0, 1, False, AnyPropertyType, &type, &format, &count,
                                         &after, &data)
                         == Success
                     && type != 0;
    if (data != nullptr)
        XFree (data);
    return has;
}

// Whether the manager takes a window of ours on before the deadline, which
// it does only from its event loop. Until then it may have read requests
// into its queue while it started and then sleep on its connection with
// them unanswered, until some other event wakes it: a change on the root
// is such an event, and is made while waiting.
bool managesAWindow (const std::string& displayName, std::chrono::steady_clock::time_point deadline)
{
    platform::DisplayConnection server (displayName.c_str());
    Display* display = server.display;
    if (display == nullptr)
        return false;
    const Window root = DefaultRootWindow (display);
    const Window probe = XCreateSimpleWindow (display, root, 0, 0, 16, 16, 0, 0, 0);
    XMapWindow (display, probe);
    const Atom wmState = XInternAtom (display, "WM_STATE", False);
    const Atom nudge = XInternAtom (display, "_ZQ_TEST_NUDGE", False);
    bool managed = false;
    while (! managed && std::chrono::steady_clock::now() < deadline)
    {
        const long value = 0;
        XChangeProperty (display, root, nudge, XA_CARDINAL, 32, PropModeReplace, (const unsigned char*) &value, 1);
        XSync (display, False);
        managed = hasProperty (display, probe, wmState);
        if (! managed)
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    XDeleteProperty (display, root, nudge);
    XDestroyWindow (display, probe);
    XSync (display, False);
    return managed;
}
} // namespace

bool windowManagerRuns (const std::string& display)
{
    return platform::WindowManagerPresence::runsOn (display.c_str());
}

WindowManager::WindowManager (const std::string& display)
{
    // What the manager says goes to a file of its own, to be shown if it
    // ends at start.
    char path[] = "/tmp/zq-openbox-XXXXXX";
    const int errors = mkostemp (path, O_CLOEXEC);
    if (errors >= 0)
        errorsPath = path;

    ChildLaunch launch;
    // No session manager to register with; the system's default
    // configuration (the test's home has none of its own).
    launch.args = { "openbox", "--sm-disable" };
    launch.environment = { { "DISPLAY", display } };
    if (std::getenv ("ZQ_WM_VERBOSE") == nullptr)
    {
        launch.standardOutput = ChildLaunch::nowhere;
        if (errors >= 0)
            launch.standardError = errors;
    }
    pid = launch.start();
    const int startError = errno;
    if (errors >= 0)
        close (errors);
    if (pid < 0)
        throw std::runtime_error (std::string ("openbox could not be started: ") + std::strerror (startError)
                                  + " (is the package installed? scripts/setup.sh)");

    const auto deadline = std::chrono::steady_clock::now()
                          + std::chrono::milliseconds ((long long) (startDeadlineSeconds * 1000));
    while (! windowManagerRuns (display))
    {
        if (const auto end = endOf (pid); ! end.empty())
        {
            pid = -1;
            const auto said = contentsOf (errorsPath);
            stop();
            throw std::runtime_error ("openbox ended at start on " + display + " (" + end
                                      + "; is the package installed? scripts/setup.sh), saying: " + said);
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            stop();
            throw std::runtime_error ("openbox did not take the screen within its deadline");
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    if (! managesAWindow (display, deadline))
    {
        stop();
        throw std::runtime_error ("openbox took the screen but did not take a window on within its deadline");
    }
}

WindowManager::~WindowManager()
{
    stop();
}

void WindowManager::pause()
{
    if (pid > 0)
        kill (pid, SIGSTOP);
}

void WindowManager::resume()
{
    if (pid > 0)
        kill (pid, SIGCONT);
}

void WindowManager::stop()
{
    resume(); // a stopped manager cannot end on being asked to
    stopChild (pid, 5.0);
    pid = -1;
    if (! errorsPath.empty())
        unlink (errorsPath.c_str());
    errorsPath.clear();
}
} // namespace zq::test
