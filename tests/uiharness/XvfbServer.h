#pragma once

#include <string>
#include <sys/types.h>

namespace zq::test
{
// A private X server for one test process, so that window tests running in
// parallel never share keyboard focus or the pointer. The constructor starts
// Xvfb on a display number of its own choosing (1920 x 1080, 24 bits, no
// TCP), waits until its socket accepts connections and points DISPLAY at it,
// replacing any display the process was started with; xdotool and import
// started later by this process inherit it. The destructor stops the server,
// and the server also ends when this process dies. Throws when Xvfb does
// not start.
class XvfbServer
{
public:
    XvfbServer();
    ~XvfbServer();

    int displayNumber() const { return number; }
    std::string displayName() const { return ":" + std::to_string (number); }

    static constexpr int width = 1920;
    static constexpr int height = 1080;

private:
    void stop();

    pid_t pid = -1;
    int number = -1;

    XvfbServer (const XvfbServer&) = delete;
    XvfbServer& operator= (const XvfbServer&) = delete;
};
} // namespace zq::test
