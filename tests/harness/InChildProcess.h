#pragma once

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace zq::test
{
// Gives up root in this process for good: user and group "nobody", no
// supplementary groups, and with them every capability. Only for child
// processes: the test binary itself must stay privileged.
bool becomeUnprivileged();

// Sets both the soft and the hard limit of resource (RLIMIT_*) to value.
bool setResourceLimit (int resource, unsigned long long value);

// Runs checks in a death-test child, which gtest shows nothing of but its
// standard error: collects their failures, writes them there, and leaves
// with 0 only when there were none. _Exit skips every destructor, so a
// plug-in module that faulted is never shut down.
template <typename Checks>
[[noreturn]] void runChecksAndExit (Checks&& checks)
{
    ::testing::TestPartResultArray failures;
    {
        const ::testing::ScopedFakeTestPartResultReporter reporter (
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
        checks();
    }
    for (int i = 0; i < failures.size(); ++i)
    {
        const auto& failure = failures.GetTestPartResult (i);
        std::fprintf (stderr, "%s:%d: %s\n", failure.file_name() != nullptr ? failure.file_name() : "?",
                      failure.line_number(), failure.message());
    }
    std::fflush (stderr);
    std::_Exit (failures.size() == 0 ? 0 : 1);
}
} // namespace zq::test

// Runs the check (a callable returning "" on success, else what went wrong) in a
// child process of its own, so it may change process-wide state (privileges,
// limits, priorities, locked memory) without touching the test binary. The
// child is a fresh run of the test binary ("threadsafe" death-test style), so
// it starts with no other thread running.
#define ZQ_EXPECT_IN_CHILD_PROCESS(...)                                             \
    do                                                                                 \
    {                                                                                  \
        GTEST_FLAG_SET (death_test_style, "threadsafe");                               \
        EXPECT_EXIT (                                                                  \
            {                                                                          \
                const std::string zqChildFailure = (__VA_ARGS__)();                          \
                if (! zqChildFailure.empty())                                          \
                    std::fprintf (stderr, "child failure: %s\n", zqChildFailure.c_str()); \
                std::fflush (stderr);                                                  \
                _exit (zqChildFailure.empty() ? 0 : 1);                                \
            },                                                                         \
            ::testing::ExitedWithCode (0), "");                                        \
    } while (false)
