#include "harness/HangDeadline.h"

#include "harness/ProcessAbort.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <execinfo.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace zq::test
{
namespace
{
// Written before the deadline is armed: the handler only copies it out.
char hangReport[1024];
size_t hangReportLength = 0;

[[noreturn]] void onHangDeadline (int)
{
    // Only async-signal-safe calls, bar backtrace(), whose unwinder was
    // loaded when the deadline was armed.
    (void) ! write (STDERR_FILENO, hangReport, hangReportLength);
    void* frames[48];
    backtrace_symbols_fd (frames, backtrace (frames, 48), STDERR_FILENO);

    abortThisProcess();
}
} // namespace

HangDeadline::HangDeadline (double seconds, const std::string& what)
{
    const int length = std::snprintf (hangReport, sizeof (hangReport),
                                      "\n%s hung: still running after %g s, its deadline, and is ended. Where its "
                                      "thread was:\n",
                                      what.c_str(), seconds);
    hangReportLength = (size_t) std::max (0, std::min (length, (int) sizeof (hangReport) - 1));

    void* frames[2];
    backtrace (frames, 2);

    // A signal of its own, so that no alarm the code under test sets meets
    // it, sent to this thread, which runs what may hang.
    const int deadlineSignal = SIGRTMAX;
    struct sigaction action {};
    action.sa_handler = onHangDeadline;
    sigemptyset (&action.sa_mask);
    sigaction (deadlineSignal, &action, nullptr);

    sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = deadlineSignal;
    event._sigev_un._tid = gettid(); // sigev_notify_thread_id, which these headers do not name
    timer_t created {};
    if (timer_create (CLOCK_MONOTONIC, &event, &created) != 0)
    {
        std::fprintf (stderr, "no deadline timer for %s: %s\n", what.c_str(), std::strerror (errno));
        return;
    }
    timer = created;
    armed = true;
    itimerspec when {};
    when.it_value.tv_sec = (time_t) seconds;
    when.it_value.tv_nsec = (long) ((seconds - (double) (time_t) seconds) * 1e9);
    timer_settime (created, 0, &when, nullptr);
}

HangDeadline::~HangDeadline()
{
    if (armed)
        timer_delete ((timer_t) timer);
}
} // namespace zq::test
