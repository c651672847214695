#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace zq
{
// The crash handler of the application: logs "==== FATAL CRASH at <time> ===="
// and a backtrace, and replaces "crash.log" in the logs folder with
// "Crashed at <time>", a blank line and a second backtrace (CR LF line ends).
// On Linux it runs as the fatal-signal hook: for a processor fault outside any
// guarded plug-in call and for SIGABRT, on the crashing thread. The argument
// is not used.
void writeCrashReport (void* exceptionPointers);

// The std::terminate handler: logs "==== std::terminate called ====", writes
// the crash report and aborts.
void onTerminate();

// Crash handling around the application's start-up: the handlers, the
// start-up marker and the check for a crash of the previous run.
class CrashReporter
{
public:
    // A report that takes longer than this (a lock the crash left held, a
    // dead disk) is cut short: the process ends anyway.
    static constexpr unsigned int reportTimeLimitSeconds = 10;

    // Installs writeCrashReport as the fatal-signal hook and onTerminate as
    // the terminate handler, and gives the calling thread an alternate signal
    // stack so that a stack overflow there still gets its report. Each crash
    // is reported once: a second fault while reporting, or the SIGABRT of the
    // terminate handler's abort, ends the process without another report; a
    // crash on another thread meanwhile waits for the first report. Call it on
    // the message thread at start-up. The framework's own crash handler must
    // never be installed after it (it would replace these handlers).
    static void install();

    // Replaces "startup-marker.txt" with "initialise() reached at <time>".
    static void writeStartupMarker();
    // What "startup-marker.txt" holds: the line of the latest start, which
    // markOrderlyEnd completes; empty when there is none. Read before
    // writeStartupMarker replaces it, it tells how the previous run ended.
    static juce::String readStartupMarker();
    // Completes the marker's line with " - ended in order at <time>": the
    // last step of an orderly shutdown. A run that never gets here (killed,
    // out of memory, power lost) leaves its line without it.
    static void markOrderlyEnd();
    // Whether a marker read at start-up tells of a run that ended in order;
    // true for none at all (the first start).
    static bool markerTellsOrderlyEnd (const juce::String& marker);

    // The crash check of start-up. When "crash.log" exists as a file, logs
    // "Previous run ended with a crash:\n" and its content and deletes it; a
    // report it cannot read (too large, no text) counts as a crash too, and
    // is moved aside whole (RefusedFile). Then it asks recoveryCandidate for
    // the session open at the time (an empty file for none), logs
    // "Crash-recovery candidate: <path>" when there is one and returns the
    // candidate. Without a crash it logs nothing and returns an empty file.
    static juce::File checkPreviousCrash (const std::function<juce::File()>& recoveryCandidate);

    // How the previous run ended, as start-up finds it, and the session it
    // had open when that was not in order (an empty file for none).
    enum class PreviousRunEnd
    {
        inOrder,
        crashed,
        notInOrder // killed, out of memory, power lost: no report, no orderly end
    };
    struct PreviousRun
    {
        PreviousRunEnd end = PreviousRunEnd::inOrder;
        juce::File recoveryCandidate;
    };

    // The check of start-up: checkPreviousCrash first; without a crash, a
    // previous marker without its orderly end logs "Previous run did not end
    // in order: <marker>" and, as after a crash, "Crash-recovery candidate:
    // <path>" when recoveryCandidate names a session.
    static PreviousRun checkPreviousRun (const juce::String& previousMarker,
                                         const std::function<juce::File()>& recoveryCandidate);
};
} // namespace zq
