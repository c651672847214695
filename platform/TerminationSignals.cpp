/*
 * Signal handlers for SIGINT, SIGTERM and SIGHUP write each signal's number as one byte into a
 * non-blocking pipe. The event loop's callback reads the pipe on the message thread and passes
 * each number to the installed handler. After endProcessOnNextSignal, any byte read ends the
 * process instead, whether the message loop or the watcher thread reads it. Before ending, a live
 * WorkInProgress is waited for until its deadline. install must succeed before the other calls do
 * anything; uninstall stops the watcher, restores the default actions and closes the pipe.
 */
#include "platform/TerminationSignals.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace zq::platform
{
namespace
{
// A read end of -1 means not installed; install, endProcessOnNextSignal and uninstall all test it.
int signalPipe[2] { -1, -1 };
std::function<void (int)> signalHandler;
std::function<void (int)> finalWords;
// Atomic because the message thread sets it while readSignals and the watcher thread load it.
std::atomic<bool> endOnNextSignal { false };
std::thread shutdownWatcher;
constexpr unsigned char stopWatching = 0; // no signal has number 0
constexpr int handledSignals[] { SIGINT, SIGTERM, SIGHUP };

bool setAction (int signalNumber, void (*action) (int));

// The work a signal waits for before it ends the process.
std::mutex workMutex;
std::condition_variable workEnded;
bool workRunning = false;
std::thread::id workThread;
std::chrono::steady_clock::time_point workDeadline;

void waitForWorkInProgress()
{
    std::unique_lock<std::mutex> lock (workMutex);
    // A signal read on the work's own thread would otherwise wait on itself until the deadline.
    if (! workRunning || workThread == std::this_thread::get_id())
        return;
    // Ends on the destructor's notify or at workDeadline, whichever comes first.
    workEnded.wait_until (lock, workDeadline, [] { return ! workRunning; });
}

[[noreturn]] void endProcess (int signalNumber)
{
    waitForWorkInProgress();
    if (finalWords)
        finalWords (signalNumber);
    // Restoring the default action before raising makes the process end as killed by that signal;
    // _Exit, with 143 for SIGTERM (15), runs only if raise returns.
    setAction (signalNumber, SIG_DFL);
    ::raise (signalNumber);
    std::_Exit (128 + signalNumber);
}

// Async-signal-safe: one write() of one byte, errno preserved.
extern "C" void writeSignalToPipe (int signalNumber)
{
    const int savedErrno = errno;
    const auto byte = (unsigned char) signalNumber;
    // With the pipe non-blocking, a full pipe drops the byte instead of blocking inside the
    // handler.
    [[maybe_unused]] const auto ignored = ::write (signalPipe[1], &byte, 1);
    errno = savedErrno;
}

void readSignals (int fd)
{
    unsigned char received[16];
    // Up to 16 bytes per call; the rest stay in the pipe. On an error count is -1 and the loop
    // runs zero times.
    const auto count = ::read (fd, received, sizeof (received));
    for (ssize_t i = 0; i < count; ++i)
    {
        if (endOnNextSignal.load())
            endProcess ((int) received[i]);
        if (signalHandler)
            signalHandler ((int) received[i]);
    }
}

// Reads the pipe while the message loop may no longer run (shutdown).
void watchDuringShutdown()
{
    for (;;)
    {
        pollfd watched { signalPipe[0], POLLIN, 0 };
        // An endless timeout; EINTR only repeats the poll.
        if (poll (&watched, 1, -1) < 0 && errno != EINTR)
            return;
        unsigned char byte = stopWatching;
        // Both readers share the non-blocking read end, so the byte can go between poll and read.
        if (::read (signalPipe[0], &byte, 1) != 1)
            continue; // the message loop took it first
        if (byte == stopWatching)
            return;
        endProcess ((int) byte);
    }
}

bool setAction (int signalNumber, void (*action) (int))
{
    struct sigaction settings {};
    settings.sa_handler = action;
    sigemptyset (&settings.sa_mask);
    // SA_RESTART lets system calls that a signal interrupts resume instead of failing with EINTR.
    settings.sa_flags = SA_RESTART;
    return sigaction (signalNumber, &settings, nullptr) == 0;
}
} // namespace

bool TerminationSignals::install (std::function<void (int)> onSignal)
{
    if (signalPipe[0] >= 0)
        return false;
    if (pipe2 (signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;

    signalHandler = std::move (onSignal);
    // The pipe and its reader are ready before any handler can write to it.
    juce::LinuxEventLoop::registerFdCallback (signalPipe[0], readSignals);
    bool allSet = true;
    for (const int signalNumber : handledSignals)
        allSet = setAction (signalNumber, writeSignalToPipe) && allSet;
    return allSet;
}

void TerminationSignals::endProcessOnNextSignal (std::function<void (int)> lastWords)
{
    if (signalPipe[0] < 0 || endOnNextSignal.load())
        return;
    // Stored before the flag is set, so a reader that sees the flag finds them.
    finalWords = std::move (lastWords);
    endOnNextSignal = true;
    shutdownWatcher = std::thread (watchDuringShutdown);
}

TerminationSignals::WorkInProgress::WorkInProgress (int patienceMs)
{
    const std::lock_guard<std::mutex> lock (workMutex);
    workRunning = true;
    workThread = std::this_thread::get_id();
    // An absolute deadline: 2000 ms from construction, not 2000 ms from the signal.
    workDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (patienceMs);
}

TerminationSignals::WorkInProgress::~WorkInProgress()
{
    {
        const std::lock_guard<std::mutex> lock (workMutex);
        workRunning = false;
        workThread = {};
    }
    // Notified after the lock is released, so a woken waiter can take it at once.
    workEnded.notify_all();
}

void TerminationSignals::uninstall()
{
    if (signalPipe[0] < 0)
        return;
    if (shutdownWatcher.joinable())
    {
        // The zero byte makes the watcher return.
        [[maybe_unused]] const auto ignored = ::write (signalPipe[1], &stopWatching, 1);
        shutdownWatcher.join();
    }
    endOnNextSignal = false;
    finalWords = nullptr;
    for (const int signalNumber : handledSignals)
        setAction (signalNumber, SIG_DFL);
    // Unregistered before closing, so the loop never watches a closed descriptor.
    juce::LinuxEventLoop::unregisterFdCallback (signalPipe[0]);
    ::close (signalPipe[0]);
    ::close (signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
    signalHandler = nullptr;
}
} // namespace zq::platform
