#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zq::test
{
// How a child process ended, with its standard output.
struct ChildResult
{
    bool exited = false;       // ended by exit()
    int exitCode = -1;
    bool signalled = false;    // ended by a signal
    int signal = 0;
    bool timedOut = false;     // still running at the deadline, then killed
    std::string output;

    std::string command;       // the program and its arguments, as one line
    double timeoutSeconds = 0;
    double seconds = 0;        // how long it ran

    bool succeeded() const { return exited && exitCode == 0; }
    // The command and how it ended, for a failure message.
    std::string describe() const;
};

// Runs a program (looked up on PATH when its name has no '/') with stdin
// from /dev/null and its standard output captured. Nothing here blocks past
// the deadline: the output is read as it comes, and a program still running
// at the deadline is killed. whileWaiting, when given, runs between reads
// (a window test's message loop, so its windows can answer what the program
// does to them).
ChildResult runChild (const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& extraEnvironment,
                      double timeoutSeconds,
                      const std::function<void()>& whileWaiting = {});

// runChild, with the program's standard error in the output as well (a
// tool that writes its reason for a refusal there).
ChildResult runChildWithItsErrors (const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& extraEnvironment,
                                   double timeoutSeconds);

// For a program a test needs to finish (xdotool, jack tools, a window
// capture): runChild, and a program still running at its deadline is a test
// failure that names it, its arguments and the deadline.
ChildResult runTool (const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& extraEnvironment,
                     double timeoutSeconds,
                     const std::function<void()>& whileWaiting = {});

// Runs the current test once more in a process of its own (this test
// binary, filtered to this test), with the given environment on top of this
// process's: a test that must see a whole test process end (crash, hang)
// runs a copy of itself that the environment tells what to do. The output
// holds the copy's standard output and error. A launcher (a program that
// runs the command it is given) starts the copy, when one is named.
ChildResult runThisTestAgain (const std::map<std::string, std::string>& environment,
                              double timeoutSeconds,
                              const std::vector<std::string>& launcher = {});

// Waits up to withinSeconds for the process pid, whose command line holds
// commandPart, to end: true once it is gone, a zombie, or its number is
// taken by another program.
bool processEnds (int pid, const std::string& commandPart, double withinSeconds);

// Stops a child of this process that runs beside the tests (a display
// server, a window manager): asked to end, killed if it has not within
// graceSeconds, and reaped either way.
void stopChild (int pid, double graceSeconds);
} // namespace zq::test
