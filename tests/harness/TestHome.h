#pragma once

#include <string>

namespace zq::test
{
// A private HOME for one test process: creates a temporary folder, points
// HOME, the XDG folders and TMPDIR-independent paths at it, and removes it
// again on destruction (unless ZQ_KEEP_TEST_HOME is set, for debugging).
class TestHome
{
public:
    TestHome();
    ~TestHome();

    static const std::string& path();

private:
    TestHome (const TestHome&) = delete;
    TestHome& operator= (const TestHome&) = delete;
};
} // namespace zq::test
