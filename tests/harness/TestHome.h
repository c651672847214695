#pragma once

#include <string>

namespace zq::test
{
// A private HOME for one test process: creates a temporary folder (inside
// the home of the test process that started this one, if any), points
// HOME, the XDG folders and TMPDIR-independent paths at it, and removes it
// again on destruction (unless ZQ_KEEP_TEST_HOME is set, for debugging).
// The system's VST3 folders are replaced by one inside it, so no scan in a
// test (nor in a program it starts) sees the machine's installed plug-ins.
class TestHome
{
public:
    TestHome();
    ~TestHome();

    static const std::string& path();

    // Removes the folder now when this process made it; for a process about
    // to leave by _exit, which runs no destructor nor exit handler.
    static void removeBeforeQuickExit();

    // Stands in for /usr/lib/vst3 and /usr/local/lib/vst3; exists, empty.
    static std::string systemPluginFolder();

private:
    TestHome (const TestHome&) = delete;
    TestHome& operator= (const TestHome&) = delete;
};
} // namespace zq::test
