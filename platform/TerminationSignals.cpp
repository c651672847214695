#include "platform/TerminationSignals.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace zq::platform
{
namespace
{
int signalPipe[2] { -1, -1 };
std::function<void (int)> signalHandler;

// Async-signal-safe: one write() of one byte, errno preserved.
extern "C" void writeSignalToPipe (int signalNumber)
{
    const int savedErrno = errno;
    const auto byte = (unsigned char) signalNumber;
    [[maybe_unused]] const auto ignored = ::write (signalPipe[1], &byte, 1);
    errno = savedErrno;
}

void readSignals (int fd)
{
    unsigned char received[16];
    const auto count = ::read (fd, received, sizeof (received));
    for (ssize_t i = 0; i < count; ++i)
        if (signalHandler)
            signalHandler ((int) received[i]);
}

bool setAction (int signalNumber, void (*action) (int))
{
    struct sigaction settings {};
    settings.sa_handler = action;
    sigemptyset (&settings.sa_mask);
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
    juce::LinuxEventLoop::registerFdCallback (signalPipe[0], readSignals);
    return setAction (SIGINT, writeSignalToPipe) && setAction (SIGTERM, writeSignalToPipe);
}

void TerminationSignals::uninstall()
{
    if (signalPipe[0] < 0)
        return;
    setAction (SIGINT, SIG_DFL);
    setAction (SIGTERM, SIG_DFL);
    juce::LinuxEventLoop::unregisterFdCallback (signalPipe[0]);
    ::close (signalPipe[0]);
    ::close (signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
    signalHandler = nullptr;
}
} // namespace zq::platform
