#include "scanning/ScannerChildProcess.h"

#include "scanning/ScannerProtocol.h"
#include "platform/ForkedChildSetUp.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zq
{
namespace
{
// The parent-death signal is tied to the thread that forked, not to the
// process: a child forked by a pool thread or a probe job would be killed
// when that thread ends, while its coordinator still uses it. All children
// are therefore forked by one thread that lives as long as the process.
class LauncherThread
{
public:
    static LauncherThread& instance()
    {
        // Never destroyed: the thread may still wait on it during exit. A
        // process forked from this one has no launcher thread of its own
        // (fork copies only the calling thread), so it gets a new one.
        static std::mutex creation;
        static LauncherThread* launcher = nullptr;
        static pid_t owner = 0;

        std::lock_guard<std::mutex> guard (creation);
        if (launcher == nullptr || owner != getpid())
        {
            launcher = new LauncherThread();
            owner = getpid();
        }
        return *launcher;
    }

    void run (const std::function<void()>& job)
    {
        std::unique_lock<std::mutex> lock (mutex);
        Entry entry { &job, false };
        queue.push_back (&entry);
        wake.notify_all();
        finished.wait (lock, [&] { return entry.done; });
    }

private:
    struct Entry
    {
        const std::function<void()>* job;
        bool done;
    };

    LauncherThread()
    {
        std::thread ([this] { serve(); }).detach();
    }

    void serve()
    {
        std::unique_lock<std::mutex> lock (mutex);
        for (;;)
        {
            wake.wait (lock, [this] { return ! queue.empty(); });
            auto* entry = queue.front();
            queue.pop_front();
            lock.unlock();
            (*entry->job)();
            lock.lock();
            entry->done = true;
            finished.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable wake, finished;
    std::deque<Entry*> queue;
};

// Runs in the forked child: only async-signal-safe calls until execve.
[[noreturn]] void becomeScannerChild (const char* path, char* const* argv, char* const* envp,
                                      int childLinkFd, pid_t parentPid, int descriptorBound)
{
    prctl (PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parentPid)
        _exit (127); // the host is already gone

    setpgid (0, 0);

    platform::ForkedChildSetUp::restoreDefaultSignals();

    const int devNull = open ("/dev/null", O_RDWR);
    if (devNull < 0)
        _exit (127);
    for (int standard = 0; standard < 3; ++standard)
        if (dup2 (devNull, standard) < 0)
            _exit (127);

    // childLinkFd is at least 4, so this makes a new descriptor that
    // survives execve.
    if (dup2 (childLinkFd, ScannerProtocol::childLinkDescriptor) < 0)
        _exit (127);

    platform::ForkedChildSetUp::closeDescriptors (ScannerProtocol::childLinkDescriptor + 1, ~0u >> 1, descriptorBound);

    execve (path, argv, envp);
    _exit (127);
}

// Moves a descriptor to 4 or above (close-on-exec kept), so the child's
// descriptor shuffle cannot overwrite it.
int moveAboveChildSlots (int fd)
{
    if (fd > ScannerProtocol::childLinkDescriptor)
        return fd;
    const int moved = fcntl (fd, F_DUPFD_CLOEXEC, ScannerProtocol::childLinkDescriptor + 1);
    close (fd);
    return moved;
}

juce::String systemError (const char* what, int error)
{
    return juce::String (what) + ": " + juce::String (std::strerror (error));
}
} // namespace

std::unique_ptr<ScannerChildProcess> ScannerChildProcess::start (const juce::File& executable,
                                                                 int& hostLinkFd,
                                                                 juce::String& error)
{
    hostLinkFd = -1;
    if (! executable.existsAsFile())
    {
        error = "scanner executable not found: " + executable.getFullPathName();
        return {};
    }

    int pair[2];
    if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    {
        error = systemError ("socketpair", errno);
        return {};
    }
    const int hostEnd = moveAboveChildSlots (pair[0]);
    const int childEnd = moveAboveChildSlots (pair[1]);
    if (hostEnd < 0 || childEnd < 0)
    {
        error = systemError ("fcntl", errno);
        if (hostEnd >= 0) close (hostEnd);
        if (childEnd >= 0) close (childEnd);
        return {};
    }

    // Everything the child needs is prepared before the fork.
    const std::string path = executable.getFullPathName().toStdString();
    const std::string token = std::string (ScannerProtocol::commandLinePrefix)
                              + ScannerProtocol::linkNamePrefix
                              + std::to_string (ScannerProtocol::childLinkDescriptor);
    std::vector<char*> argv { const_cast<char*> (path.c_str()), const_cast<char*> (token.c_str()), nullptr };
    char** envp = environ;
    const pid_t parentPid = getpid();
    const int descriptorBound = platform::ForkedChildSetUp::descriptorBound();

    pid_t pid = -1;
    int forkError = 0;
    LauncherThread::instance().run ([&]
    {
        pid = fork();
        if (pid == 0)
            becomeScannerChild (path.c_str(), argv.data(), envp, childEnd, parentPid, descriptorBound);
        forkError = errno;
    });

    close (childEnd);
    if (pid < 0)
    {
        close (hostEnd);
        error = systemError ("fork", forkError);
        return {};
    }

    setpgid (pid, pid); // the child does the same; whichever comes first wins
    hostLinkFd = hostEnd;
    return std::unique_ptr<ScannerChildProcess> (new ScannerChildProcess (pid));
}

ScannerChildProcess::~ScannerChildProcess()
{
    kill();
}

bool ScannerChildProcess::isRunning()
{
    if (reaped)
        return false;

    siginfo_t info {};
    const int result = waitid (P_PID, (id_t) pid, &info, WEXITED | WNOHANG | WNOWAIT);
    if (result == 0 && info.si_pid == 0)
        return true;

    if (result != 0 && errno == ECHILD)
    {
        reaped = true; // reaped elsewhere: its pid may already name another process
        return false;
    }

    // Ended (or no longer ours to wait for). While the child is an unreaped
    // zombie its process group id cannot be reused, so the group kill is safe.
    kill();
    return false;
}

bool ScannerChildProcess::waitForExit (int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, timeoutMs);
    while (isRunning())
    {
        if (juce::Time::getMillisecondCounter() >= deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return true;
}

void ScannerChildProcess::kill()
{
    if (reaped)
        return;

    ::kill (-pid, SIGKILL);
    ::kill (pid, SIGKILL);

    int status = 0;
    while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    reaped = true;
}
} // namespace zq
