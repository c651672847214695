#pragma once

#include <gtest/gtest.h>

#include <string>

namespace zq::test
{
// The X display of a test process, if it has one. A test binary started
// without DISPLAY (ctest run by hand, not by the README's command) has none,
// and then nothing in it may open ":0", where Xlib and the framework look
// when DISPLAY is missing: that can be another process's private server,
// whose windows, focus and pointer a test would take over. So the harness
// points DISPLAY at a name that no server answers to, which every program
// the test starts inherits, and a test that needs a display fails at once
// saying so (ZQ_REQUIRE_DISPLAY).
class TestDisplay
{
public:
    // Before the tests run: DISPLAY names no server when it was not set.
    static void keepAwayFromTheDefaultDisplay();

    // The display this process's windows open on: DISPLAY, or empty.
    static std::string name();

    // Whether DISPLAY names a server that answers.
    static bool exists();

    // Why a test that needs a display fails without one.
    static std::string whyMissing();
};
} // namespace zq::test

// First in a test that needs a display: without one it fails at once.
#define ZQ_REQUIRE_DISPLAY()                                          \
    do                                                                \
    {                                                                 \
        if (! ::zq::test::TestDisplay::exists())                      \
            GTEST_FAIL() << ::zq::test::TestDisplay::whyMissing();    \
    } while (false)
