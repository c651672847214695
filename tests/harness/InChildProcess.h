#pragma once

#include "harness/TestHome.h"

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

// This (child) process as a user without root whose limit of resource is
// value: root sets the limit and gives itself up (becomeUnprivileged); any
// other user can only lower its limits, so it succeeds where its limit is
// value or more. False when the process cannot be made so.
bool becomeUserWithLimit (int resource, unsigned long long value);

// Makes a fatal signal in this (child) process write its number and a short
// backtrace to standard error before the process ends of it as before, so
// that a death-test child that crashes says where.
void reportFatalSignals();

// Collects the failures of the checks in a death-test child and writes each
// to standard error the moment it happens, so that a later crash or hang of
// the child cannot swallow the failures before it.
class ChildFailureReporter : public ::testing::ScopedFakeTestPartResultReporter
{
public:
    ChildFailureReporter()
        : ScopedFakeTestPartResultReporter (INTERCEPT_ALL_THREADS, &failures)
    {
    }

    void ReportTestPartResult (const ::testing::TestPartResult& result) override
    {
        std::fprintf (stderr, "%s:%d: %s\n", result.file_name() != nullptr ? result.file_name() : "?",
                      result.line_number(), result.message());
        std::fflush (stderr);
        ScopedFakeTestPartResultReporter::ReportTestPartResult (result);
    }

    int count() const { return failures.size(); }

private:
    ::testing::TestPartResultArray failures;
};

// Runs checks in a death-test child, which gtest shows nothing of but its
// standard error: writes their failures there as they happen, and leaves
// with 0 only when there were none. _Exit skips every destructor, so a
// plug-in module that faulted is never shut down.
template <typename Checks>
[[noreturn]] void runChecksAndExit (Checks&& checks)
{
    reportFatalSignals();
    int failures = 0;
    {
        ChildFailureReporter reporter;
        checks();
        failures = reporter.count();
    }
    TestHome::removeBeforeQuickExit();
    std::_Exit (failures == 0 ? 0 : 1);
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
                ::zq::test::TestHome::removeBeforeQuickExit();                         \
                _exit (zqChildFailure.empty() ? 0 : 1);                                \
            },                                                                         \
            ::testing::ExitedWithCode (0), "");                                        \
    } while (false)
