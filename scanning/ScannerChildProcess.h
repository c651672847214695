#pragma once

#include <juce_core/juce_core.h>

#include <memory>

#include <sys/types.h>

namespace zq
{
// One scanner child process, owned by the host. The child is started with
// its end of a new socket pair as its descriptor 3, "/dev/null" as its
// standard input and output (nothing can fill a pipe no one reads), no other
// inherited descriptor, a process group of its own, and a parent-death signal,
// so it cannot outlive the host. Destroying the object kills what is left of
// the child's process group and reaps the child: no zombie stays behind.
class ScannerChildProcess
{
public:
    // Starts `executable` with the one argument commandLinePrefix + link name.
    // On success hostLinkFd receives the host's end of the socket pair (the
    // caller owns it). Null, with a reason in error, when it cannot start.
    static std::unique_ptr<ScannerChildProcess> start (const juce::File& executable,
                                                       int& hostLinkFd,
                                                       juce::String& error);

    ~ScannerChildProcess();

    pid_t getPid() const noexcept { return pid; }

    // True until the child has ended. A child found to have ended is reaped,
    // after whatever else is left in its process group has been killed (so a
    // helper it left behind cannot hold the link open).
    bool isRunning();

    // Waits up to timeoutMs for the child to end by itself; true when it did.
    bool waitForExit (int timeoutMs);

    // Ends the child's whole process group at once and reaps the child.
    void kill();

private:
    explicit ScannerChildProcess (pid_t childPid) : pid (childPid) {}

    pid_t pid;
    bool reaped = false;

    ScannerChildProcess (const ScannerChildProcess&) = delete;
    ScannerChildProcess& operator= (const ScannerChildProcess&) = delete;
};
} // namespace zq
