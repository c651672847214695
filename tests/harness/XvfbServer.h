#pragma once

#include <string>
#include <sys/types.h>

namespace zq::test
{
// A private X server for one test process, or for one run of the program
// under test, so that window tests running in parallel never share keyboard
// focus or the pointer. The constructor starts Xvfb on a display number that
// Xvfb chooses itself: the first whose sockets it can take, so that no other
// server on the machine, whatever picks its numbers and wherever it keeps
// its lock files, can hold the same one. It waits until the server accepts
// connections (no TCP). The destructor stops the server, and the server
// also ends when this process dies. Throws when Xvfb does not start.
class XvfbServer
{
public:
    // screen: Xvfb's "WIDTHxHEIGHTxDEPTH".
    explicit XvfbServer (const std::string& screen = "1920x1080x24");
    ~XvfbServer();

    int displayNumber() const { return number; }
    std::string displayName() const { return ":" + std::to_string (number); }

private:
    void stop();

    pid_t pid = -1;
    int number = -1;

    XvfbServer (const XvfbServer&) = delete;
    XvfbServer& operator= (const XvfbServer&) = delete;
};
} // namespace zq::test
