#pragma once

#include <string>
#include <sys/types.h>

namespace zq::test
{
// A real window manager (openbox) on a test's private X display, as every
// user's desktop has one: stacking, focus, placement and window frames then
// behave as they do for users, which a bare X server does not show. It is
// started by the constructor and waited for, with a deadline, until it has
// taken the screen (it names itself on the root window) and takes windows on;
// the destructor stops it, and it also ends when this process dies. Throws
// when it does not start in time. Start it before the windows it is to manage.
class WindowManager
{
public:
    explicit WindowManager (const std::string& display);
    ~WindowManager();

    // Stops the manager where it is and lets it go on, as a manager too
    // busy to answer for a while: windows mapped meanwhile wait for it.
    void pause();
    void resume();

    static constexpr double startDeadlineSeconds = 20.0;

private:
    void stop();

    pid_t pid = -1;
    std::string errorsPath; // what the manager writes to its standard error

    WindowManager (const WindowManager&) = delete;
    WindowManager& operator= (const WindowManager&) = delete;
};

// Whether a window manager has taken display's screen.
bool windowManagerRuns (const std::string& display);
} // namespace zq::test
