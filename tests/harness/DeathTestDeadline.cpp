#include "harness/DeathTestDeadline.h"

#include "harness/ProcessAbort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace zq::test
{
namespace
{
// Written before the deadline is armed: the handler only copies it out.
char report[1024];
size_t reportLength = 0;

[[noreturn]] void onDeadline (int)
{
    // Only async-signal-safe calls, bar backtrace(), whose unwinder was
    // loaded when the deadline was armed.
    (void) ! write (STDERR_FILENO, report, reportLength);
    void* frames[48];
    backtrace_symbols_fd (frames, backtrace (frames, 48), STDERR_FILENO);

    abortThisProcess();
}

// gtest's flag for a death test's child: "file|line|index|write descriptor".
struct ChildFlag
{
    std::string file, line;
    int writeDescriptor = -1;
};

bool parse (const std::string& flag, ChildFlag& parts)
{
    const auto first = flag.find ('|');
    const auto second = first == std::string::npos ? first : flag.find ('|', first + 1);
    const auto third = second == std::string::npos ? second : flag.find ('|', second + 1);
    if (third == std::string::npos)
        return false;
    parts.file = flag.substr (0, first);
    parts.line = flag.substr (first + 1, second - first - 1);
    parts.writeDescriptor = std::atoi (flag.c_str() + third + 1);
    return true;
}

void arm (const ChildFlag& child)
{
    // gtest's pipe to the parent is handed to the child without
    // close-on-exec; a program the child starts would hold it too, and the
    // parent would wait for that program's end as well as the child's.
    if (child.writeDescriptor > STDERR_FILENO)
        fcntl (child.writeDescriptor, F_SETFD, FD_CLOEXEC);

    const double seconds = DeathTestDeadline::seconds();
    const int length = std::snprintf (report, sizeof (report),
                                      "\nDeath test of %s at %s:%s hung: its child was still running after %g s, its "
                                      "deadline, and is ended. Where its main thread was:\n",
                                      GTEST_FLAG_GET (filter).c_str(), child.file.c_str(), child.line.c_str(), seconds);
    reportLength = (size_t) std::max (0, std::min (length, (int) sizeof (report) - 1));

    void* frames[2];
    backtrace (frames, 2);

    // A signal of its own, so that no alarm the code under test sets meets
    // it, sent to the main thread, which runs the death test's statement.
    const int deadlineSignal = SIGRTMAX;
    struct sigaction action {};
    action.sa_handler = onDeadline;
    sigemptyset (&action.sa_mask);
    sigaction (deadlineSignal, &action, nullptr);

    sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = deadlineSignal;
    event._sigev_un._tid = gettid(); // sigev_notify_thread_id, which these headers do not name
    timer_t timer {};
    if (timer_create (CLOCK_MONOTONIC, &event, &timer) != 0)
    {
        std::fprintf (stderr, "death test child: no deadline timer: %s\n", std::strerror (errno));
        return;
    }
    itimerspec when {};
    when.it_value.tv_sec = (time_t) seconds;
    when.it_value.tv_nsec = (long) ((seconds - (double) (time_t) seconds) * 1e9);
    timer_settime (timer, 0, &when, nullptr);
}
} // namespace

void DeathTestDeadline::applyToThisProcess()
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    ChildFlag child;
    if (parse (GTEST_FLAG_GET (internal_run_death_test), child))
        arm (child);
}

// Set by the build (tests/CMakeLists.txt).
double DeathTestDeadline::seconds()
{
    const char* text = std::getenv ("ZQ_DEATH_TEST_DEADLINE_SECONDS");
    const double seconds = text != nullptr ? std::atof (text) : 0.0;
    return seconds > 0 ? seconds : (double) ZQ_DEATH_TEST_DEADLINE;
}
} // namespace zq::test
