#pragma once

#include <string>

namespace zq::test
{
// A deadline for a stretch of a test that no time-out of its own bounds: a
// modal loop waiting for an event that was lost, a child that never ends.
// Left to itself such a test would hold its process until CTest's time-out
// ends it without a word. When the deadline passes before the object is
// destroyed, the process writes what hung and where the thread that armed
// the deadline stands, and ends by SIGABRT: the test fails with that text.
// One deadline at a time in a process; arm and disarm it on one thread.
class HangDeadline
{
public:
    // what names the stretch: "<what> hung: still running after <s> s, ...".
    HangDeadline (double seconds, const std::string& what);
    ~HangDeadline();

private:
    void* timer = nullptr; // a timer_t, whose first value is 0
    bool armed = false;

    HangDeadline (const HangDeadline&) = delete;
    HangDeadline& operator= (const HangDeadline&) = delete;
};
} // namespace zq::test
