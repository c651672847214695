#include "harness/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zq::test
{
ChildResult runChild (const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& extraEnvironment,
                      double timeoutSeconds)
{
    ChildResult result;
    int pipeFds[2];
    if (pipe (pipeFds) != 0)
        return result;

    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (const_cast<char*> (a.c_str()));
    argv.push_back (nullptr);

    const pid_t pid = fork();
    if (pid == 0)
    {
        dup2 (pipeFds[1], STDOUT_FILENO);
        close (pipeFds[0]);
        close (pipeFds[1]);
        for (auto& [key, value] : extraEnvironment)
            setenv (key.c_str(), value.c_str(), 1);
        execv (argv[0], argv.data());
        _exit (127);
    }

    close (pipeFds[1]);
    fcntl (pipeFds[0], F_SETFL, O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now()
                          + std::chrono::milliseconds ((long long) (timeoutSeconds * 1000));
    int status = 0;
    for (;;)
    {
        char chunk[4096];
        ssize_t n;
        while ((n = read (pipeFds[0], chunk, sizeof (chunk))) > 0)
            result.output.append (chunk, (size_t) n);

        if (waitpid (pid, &status, WNOHANG) == pid)
            break;

        if (std::chrono::steady_clock::now() >= deadline)
        {
            result.timedOut = true;
            kill (pid, SIGKILL);
            waitpid (pid, &status, 0);
            break;
        }
        pollfd p { pipeFds[0], POLLIN, 0 };
        poll (&p, 1, 20);
    }

    char chunk[4096];
    ssize_t n;
    while ((n = read (pipeFds[0], chunk, sizeof (chunk))) > 0)
        result.output.append (chunk, (size_t) n);
    close (pipeFds[0]);

    if (! result.timedOut)
    {
        result.exited = WIFEXITED (status);
        result.exitCode = result.exited ? WEXITSTATUS (status) : -1;
        result.signalled = WIFSIGNALED (status);
        result.signal = result.signalled ? WTERMSIG (status) : 0;
    }
    return result;
}
} // namespace zq::test
