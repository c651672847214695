/*
 * Forks to run a callable. The child's standard error and the callable's result both travel
 * through one pipe. The parent drains the pipe while polling for the child's exit until a
 * steady-clock deadline, then kills and reaps a child that is still alive and records how it
 * ended. The processor time comes from the rusage that wait4 fills in when it reaps the child.
 */
#include "harness/ForkedChild.h"

#include <chrono>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zq::test
{
ForkedChildReport runForked (const std::function<std::string()>& body, double deadlineSeconds)
{
    ForkedChildReport report;
    int fds[2];
    if (::pipe (fds) != 0)
    {
        report.how = "could not be started (no pipe)";
        return report;
    }

    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::close (fds[0]);
        ::dup2 (fds[1], STDERR_FILENO);
        const auto text = body();
        // The loop is needed because write may take only part of the text; a failed write drops
        // the rest.
        for (size_t done = 0; done < text.size();)
        {
            const auto n = ::write (fds[1], text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += (size_t) n;
        }
        ::_exit (0);
    }
    ::close (fds[1]);
    if (pid < 0)
    {
        ::close (fds[0]);
        report.how = "could not be started (no fork)";
        return report;
    }

    const auto readAvailable = [&] {
        char chunk[4096];
        const auto n = ::read (fds[0], chunk, sizeof (chunk));
        if (n > 0)
            report.text.append (chunk, (size_t) n);
        return n > 0;
    };
    // Fractions of a second count here (2.5 becomes 2500 ms), although the message below cuts them
    // off (2 s).
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds ((long long) (deadlineSeconds * 1000));
    int status = 0;
    rusage usage {};
    bool reaped = false;
    // The deadline counts whatever the child does meanwhile: one that writes
    // without end is no less hung than a silent one.
    while (std::chrono::steady_clock::now() < end)
    {
        pollfd p { fds[0], POLLIN, 0 };
        // While data keeps arriving, the loop reads again without checking for the child's exit.
        // At exit the pipe hangs up, read returns 0, and the loop falls through to wait4.
        if (::poll (&p, 1, 50) > 0 && readAvailable())
            continue;
        if (::wait4 (pid, &status, WNOHANG, &usage) == pid)
        {
            reaped = true;
            break;
        }
    }
    if (! reaped)
    {
        ::kill (pid, SIGKILL);
        ::wait4 (pid, &status, 0, &usage);
        report.how = "still running at its deadline of " + std::to_string ((long long) deadlineSeconds) + " s, and killed";
    }
    else if (WIFSIGNALED (status))
        report.how = "killed by signal " + std::to_string (WTERMSIG (status));
    else if (WEXITSTATUS (status) != 0)
        report.how = "ended with exit code " + std::to_string (WEXITSTATUS (status));
    else
        report.finished = true;
    // Whichever way the child ended, wait4 has filled in usage, so the total covers the child's
    // whole run.
    const auto seconds = [] (const timeval& t) { return (double) t.tv_sec + (double) t.tv_usec / 1e6; };
    report.cpuSeconds = seconds (usage.ru_utime) + seconds (usage.ru_stime);

    // What is left; the child is gone, but a process it started may hold
    // the pipe's write end, so only what is there already.
    ::fcntl (fds[0], F_SETFL, O_NONBLOCK);
    // In non-blocking mode, read returns -1 once the pipe is empty, or 0 at end of file; either
    // one ends the loop.
    while (readAvailable())
    {
    }
    ::close (fds[0]);
    return report;
}
} // namespace zq::test
