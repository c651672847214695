#pragma once

#include <functional>

namespace zq::platform
{
// Turns SIGINT, SIGTERM and SIGHUP (Ctrl+C, logout, `kill`, a service stop,
// the terminal the program was started from being closed) into a call on the
// message thread, so the program can shut down in order and keep its state
// instead of dying where it stands. The handler itself only writes
// the signal's number into a pipe; the framework's event loop watches the
// pipe's other end. This replaces the framework's own SIGINT handler.
class TerminationSignals
{
public:
    // Installs the handlers; onSignal receives the signal number on the
    // message thread. Returns false when the pipe or a handler could not be
    // set up. Message thread only, once per process.
    static bool install (std::function<void (int signalNumber)> onSignal);

    // From now on (shutdown has begun) the next of those signals ends the
    // process at once, after lastWords(signal number) has run on a thread of
    // its own: a shutdown that hangs must not need SIGKILL. The message loop
    // may have stopped already, so the pipe gets a watcher thread. Message
    // thread only; later calls change nothing.
    static void endProcessOnNextSignal (std::function<void (int signalNumber)> lastWords);

    // Work a signal must not cut short (the unsaved changes being written
    // when the end began): while one lives, a signal that would end the
    // process waits for it to end, at most patienceMs (a plug-in may hang in
    // what the work asks of it), and only then ends the process. A signal
    // read on the thread doing the work itself waits for nothing: the work is
    // done by the time that thread reads the pipe. One at a time.
    class WorkInProgress
    {
    public:
        explicit WorkInProgress (int patienceMs);
        ~WorkInProgress();
        WorkInProgress (const WorkInProgress&) = delete;
        WorkInProgress& operator= (const WorkInProgress&) = delete;
    };

    // Gives the signals back their default action and stops watching.
    static void uninstall();
};
} // namespace zq::platform
