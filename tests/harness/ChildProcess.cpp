/*
 * Runs other programs for tests and watches processes end. runChild, runChildWithItsErrors and
 * runThisTestAgain all go through runCapturing. It starts a ChildLaunch whose standard output, and
 * standard error when asked, is the write end of a close-on-exec pipe. It then loops on
 * non-blocking reads, WNOHANG waits and short polls until the child is reaped or the deadline
 * passes, and fills a ChildResult that describe() turns into a message. runTool adds a gtest
 * failure for a time-out, processEnds watches /proc for a process, and stopChild escalates SIGTERM
 * to SIGKILL for a child.
 */
#include "harness/ChildProcess.h"

#include "harness/ChildLaunch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zq::test
{
namespace
{
// Joins the arguments with single spaces for messages, wrapping in single quotes any argument that
// is empty or holds a blank, tab or quote: {"echo", "a b", ""} gives echo 'a b' ''.
std::string commandLine (const std::vector<std::string>& args)
{
    std::string line;
    for (const auto& a : args)
    {
        if (! line.empty())
            line += ' ';
        const bool quote = a.empty() || a.find_first_of (" \t'\"") != std::string::npos;
        line += quote ? "'" + a + "'" : a;
    }
    return line;
}

// Stops when read returns 0 at end of file or -1; on the non-blocking read end, -1 with EAGAIN
// means nothing more is there yet, so this never waits.
void readAvailable (int fd, std::string& into)
{
    char chunk[4096];
    ssize_t n;
    while ((n = read (fd, chunk, sizeof (chunk))) > 0)
        into.append (chunk, (size_t) n);
}
} // namespace

// Checked in order: a time-out comes first because the status is not decoded then, and exit code
// 127 is what ChildLaunch gives a program that cannot be run.
std::string ChildResult::describe() const
{
    char took[32];
    std::snprintf (took, sizeof (took), "%.1f s", seconds);
    if (timedOut)
    {
        char limit[32];
        std::snprintf (limit, sizeof (limit), "%.0f s", timeoutSeconds);
        return "`" + command + "` was still running at its deadline of " + limit + " and was killed";
    }
    if (signalled)
        return "`" + command + "` was ended by signal " + std::to_string (signal) + " after " + took;
    if (exited && exitCode == 127)
        return "`" + command + "` could not be started (exit code 127)";
    if (exited)
        return "`" + command + "` ended with exit code " + std::to_string (exitCode) + " after " + took;
    // Reached when runCapturing returned before anything ran (no arguments, no pipe, or a failed
    // start), which leaves every flag false.
    return "`" + command + "` could not be started";
}

namespace
{
ChildResult runCapturing (const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& extraEnvironment,
                          double timeoutSeconds,
                          const std::function<void()>& whileWaiting,
                          bool withErrors)
{
    ChildResult result;
    result.command = commandLine (args);
    result.timeoutSeconds = timeoutSeconds;
    // Close-on-exec: another child started meanwhile must not hold the
    // write end open.
    int pipeFds[2];
    // Either failure returns a result with every flag false, so describe() reports that it could
    // not be started.
    if (args.empty() || pipe2 (pipeFds, O_CLOEXEC) != 0)
        return result;

    ChildLaunch launch;
    launch.args = args;
    launch.environment = extraEnvironment;
    launch.standardOutput = pipeFds[1];
    if (withErrors)
        launch.standardError = pipeFds[1];
    // SIGKILL if the starting thread ends, and a group of its own so the deadline's kill of -pid
    // reaches everything it started.
    launch.endSignal = SIGKILL;
    launch.ownProcessGroup = true;
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = launch.start();
    // This process's copy of the write end is closed at once, so only the child and what it starts
    // hold it.
    close (pipeFds[1]);
    if (pid < 0)
    {
        close (pipeFds[0]);
        return result;
    }
    // Non-blocking, so readAvailable returns when the pipe is empty instead of waiting on the
    // child.
    fcntl (pipeFds[0], F_SETFL, O_NONBLOCK);

    // For timeoutSeconds 2.5, the deadline is 2500 ms after started.
    const auto deadline = started + std::chrono::milliseconds ((long long) (timeoutSeconds * 1000));
    int status = 0;
    for (;;)
    {
        // Reading before each wait keeps a full pipe from stalling a child that writes more than
        // the pipe holds.
        readAvailable (pipeFds[0], result.output);
        if (waitpid (pid, &status, WNOHANG) == pid)
            break;
        if (std::chrono::steady_clock::now() >= deadline)
        {
            result.timedOut = true;
            // With whatever it started: a launcher's server (xvfb-run's
            // Xvfb) would otherwise outlive the test.
            kill (-pid, SIGKILL);
            kill (pid, SIGKILL);
            waitpid (pid, &status, 0);
            break;
        }
        if (whileWaiting)
            whileWaiting();
        pollfd p { pipeFds[0], POLLIN, 0 };
        // Wakes on new output, or after 1 ms when whileWaiting must keep running, else after 20
        // ms.
        poll (&p, 1, whileWaiting ? 1 : 20);
    }
    // What is left in the pipe; the read end is non-blocking, so a
    // grandchild that kept the write end open cannot stall this.
    readAvailable (pipeFds[0], result.output);
    close (pipeFds[0]);
    result.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();

    // After a time-out the status only tells of the SIGKILL, so exited and signalled stay false.
    if (! result.timedOut)
    {
        result.exited = WIFEXITED (status);
        result.exitCode = result.exited ? WEXITSTATUS (status) : -1;
        result.signalled = WIFSIGNALED (status);
        result.signal = result.signalled ? WTERMSIG (status) : 0;
    }
    return result;
}

} // namespace

ChildResult runChild (const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& extraEnvironment,
                      double timeoutSeconds,
                      const std::function<void()>& whileWaiting)
{
    return runCapturing (args, extraEnvironment, timeoutSeconds, whileWaiting, false);
}

ChildResult runChildWithItsErrors (const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& extraEnvironment,
                                   double timeoutSeconds)
{
    return runCapturing (args, extraEnvironment, timeoutSeconds, {}, true);
}

// Runs this binary again by its resolved path, or /proc/self/exe when readlink fails, after any
// launcher arguments, with a filter such as --gtest_filter=Suite.Name. The test info is
// dereferenced, so this must be called while a test runs.
ChildResult runThisTestAgain (const std::map<std::string, std::string>& environment,
                              double timeoutSeconds,
                              const std::vector<std::string>& launcher)
{
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    auto args = launcher;
    char self[4096];
    const auto length = readlink ("/proc/self/exe", self, sizeof (self) - 1);
    args.push_back (length > 0 ? std::string (self, (size_t) length) : std::string ("/proc/self/exe"));
    args.push_back (std::string ("--gtest_filter=") + test->test_suite_name() + "." + test->name());
    return runCapturing (args, environment, timeoutSeconds, {}, true);
}

namespace
{
// An empty or missing cmdline lacks commandPart too, so it counts as ended. The state field
// follows the last ')' of /proc/pid/stat, because the name in parentheses may hold ')' or spaces;
// 'Z' is a zombie.
bool hasEnded (int pid, const std::string& commandPart)
{
    std::ifstream commandLine ("/proc/" + std::to_string (pid) + "/cmdline");
    std::string arguments ((std::istreambuf_iterator<char> (commandLine)), std::istreambuf_iterator<char>());
    if (arguments.find (commandPart) == std::string::npos)
        return true; // gone, or its number taken by another process
    std::ifstream status ("/proc/" + std::to_string (pid) + "/stat");
    std::string line;
    std::getline (status, line);
    const auto afterName = line.rfind (')');
    return afterName != std::string::npos && line.size() > afterName + 2 && line[afterName + 2] == 'Z';
}
} // namespace

bool processEnds (int pid, const std::string& commandPart, double withinSeconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds ((long long) (withinSeconds * 1000));
    // The check comes before the deadline test, so a process already gone gives true even for
    // withinSeconds 0.
    while (! hasEnded (pid, commandPart))
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    return true;
}

ChildResult runTool (const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& extraEnvironment,
                     double timeoutSeconds,
                     const std::function<void()>& whileWaiting)
{
    auto result = runChild (args, extraEnvironment, timeoutSeconds, whileWaiting);
    if (result.timedOut)
        ADD_FAILURE() << result.describe();
    return result;
}
void stopChild (int pid, double graceSeconds)
{
    // Skips 0 and -1, for which kill would signal this process's group or every process.
    if (pid <= 0)
        return;
    kill (pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds ((long long) (graceSeconds * 1000));
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Polled every 20 ms through the grace time. The SIGKILL and blocking wait after it mean
        // the child is reaped either way.
        if (waitpid (pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    kill (pid, SIGKILL);
    waitpid (pid, nullptr, 0);
}
} // namespace zq::test
