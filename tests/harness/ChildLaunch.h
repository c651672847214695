#pragma once

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zq::test
{
// How a test process starts another program: a helper server (jackd, Xvfb,
// openbox), a tool, the program under test. A test process runs threads of
// its own and the framework's, and a forked child of it may do nothing but
// async-signal-safe calls until it runs the program: a lock another thread
// held at the fork (the allocator's, the environment's) is never released in
// the child, which would stall before it starts. So everything the child
// needs (the program's path, its arguments, its whole environment, its
// standard streams) is made here before the fork, and the child only puts
// descriptors in place and runs it.
//
// The program's standard input is /dev/null. It ends with the test process:
// it gets endSignal when the thread that started it ends, however it ends (a
// crash, SIGKILL, CTest's kill at the time-out), so a test's servers never
// outlive it. Start a program that must outlive a thread from a thread that
// outlives it (tests start theirs on their main thread).
struct ChildLaunch
{
    // For standardOutput and standardError: this process's own stream, or
    // /dev/null; any other value is a descriptor of this process.
    static constexpr int sameAsThisProcess = -1;
    static constexpr int nowhere = -2;

    std::vector<std::string> args; // the program (looked up on PATH when its name has no '/') and its arguments
    std::map<std::string, std::string> environment; // set on top of this process's environment
    int standardOutput = sameAsThisProcess;
    int standardError = sameAsThisProcess;
    std::vector<int> keptDescriptors; // passed on under the same numbers, close-on-exec or not
    int endSignal = SIGTERM;          // 0: the program may outlive this process
    bool ownProcessGroup = false;     // so that it and every program it starts can be killed together

    // The child's pid, or -1 with errno set when the program cannot be found
    // or the fork fails. A program that cannot be run ends with exit code 127.
    pid_t start() const;
};
} // namespace zq::test
