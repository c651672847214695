#include "services/CrashReporter.h"

#include "services/AppLog.h"
#include "services/LogText.h"
#include "services/RefusedFile.h"
#include "services/StoredFileWriter.h"
#include "services/StoredText.h"
#include "platform/RegularFileReader.h"
#include "platform/FaultTrap.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>

#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zq
{
namespace
{
// The thread writing the crash report, 0 before any crash.
std::atomic<long> reportingThread { 0 };

long currentThreadId()
{
    return static_cast<long> (syscall (SYS_gettid));
}

// A report that hangs (on a lock the crashed code held, say) must not keep a
// dead process around: SIGALRM's default action ends it.
void armReportDeadline()
{
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset (&fallback.sa_mask);
    sigaction (SIGALRM, &fallback, nullptr);

    sigset_t alarmOnly;
    sigemptyset (&alarmOnly);
    sigaddset (&alarmOnly, SIGALRM);
    pthread_sigmask (SIG_UNBLOCK, &alarmOnly, nullptr);

    alarm (CrashReporter::reportTimeLimitSeconds);
}

// True for the first crash of the process, on the thread that reports it.
// The same thread coming back (a fault inside the report, the abort of the
// terminate handler) gets false and ends the process. Any other thread
// waits here: the reporting thread, or the deadline, ends the process.
bool beginReport()
{
    const long self = currentThreadId();
    long expected = 0;
    if (reportingThread.compare_exchange_strong (expected, self))
    {
        armReportDeadline();
        return true;
    }
    if (expected == self)
        return false;

    for (;;)
        pause();
}

void onFatalSignal (int, siginfo_t*, void*)
{
    if (beginReport())
        writeCrashReport (nullptr);
    // Returning lets the fault trap end the process with the signal's default action.
}

juce::File startupMarkerFile()
{
    return getLogsFolder().getChildFile ("startup-marker.txt");
}

void writeMarker (const juce::String& line)
{
    if (const auto written = StoredFileWriter::replaceWithText (startupMarkerFile(), line); written.failed())
        juce::Logger::writeToLog ("Start-up marker not written: " + written.getErrorMessage());
}

constexpr const char* startLinePrefix = "initialise() reached at ";
constexpr const char* orderlyEndText = " - ended in order at ";

// True when the previous run left a crash report (even an unreadable one):
// its content goes to the log, and the report is removed.
bool takeCrashReport()
{
    auto crashFile = getLogsFolder().getChildFile ("crash.log");
    // Only the handler's own file is a report: a named pipe, a device or a
    // folder in its place is never opened for reading nor removed.
    if (platform::RegularFileReader::isSomethingElse (crashFile))
    {
        StoredText::logRefusal ("crash report", crashFile, "not a regular file; it is not taken for a crash and is left as it is");
        return false;
    }
    if (! crashFile.existsAsFile())
        return false;

    // A backtrace is a few kilobytes.
    const auto report = StoredText::readFile (crashFile, "crash report", 1024 * 1024);
    if (report.has_value())
    {
        juce::Logger::writeToLog ("Previous run ended with a crash:\n" + *report);
        crashFile.deleteFile();
        return true;
    }

    // A report that cannot be read (its refusal is logged) still tells of a
    // crash, and may be all there is to tell what happened: it is kept.
    const auto moved = RefusedFile::moveAside (crashFile);
    juce::Logger::writeToLog ("Previous run ended with a crash: its report was not read; "
                              + (moved.error.isEmpty()
                                     ? "it is kept as " + LogText::oneLine (moved.aside.getFullPathName())
                                     : "it could not be moved aside (" + moved.error + ") and is left as it is"));
    return true;
}

juce::File askRecoveryCandidate (const std::function<juce::File()>& recoveryCandidate)
{
    const auto candidate = recoveryCandidate ? recoveryCandidate() : juce::File();
    if (candidate != juce::File())
        juce::Logger::writeToLog ("Crash-recovery candidate: " + LogText::oneLine (candidate.getFullPathName()));
    return candidate;
}

// backtrace() loads its unwinder on first use; do that now rather than
// inside a signal handler.
void preloadBacktrace()
{
    void* frames[4];
    backtrace (frames, 4);
}
} // namespace

void writeCrashReport (void*)
{
    const auto time = AppLog::timeText (juce::Time::getCurrentTime());
    juce::Logger::writeToLog ("==== FATAL CRASH at " + time + " ====");
    juce::Logger::writeToLog ("Backtrace:\n" + juce::SystemStats::getStackBacktrace());

    // The report's lines end in CR LF, as the framework's text files do.
    const auto report = ("Crashed at " + time + "\n\n" + juce::SystemStats::getStackBacktrace())
                            .replace ("\r\n", "\n")
                            .replace ("\n", "\r\n");
    const auto crashFile = getLogsFolder().getChildFile ("crash.log");
    const auto written = StoredFileWriter::replaceWithText (crashFile, report);
    if (written.failed())
        juce::Logger::writeToLog ("Crash report not written: " + written.getErrorMessage());
}

void onTerminate()
{
    if (beginReport())
    {
        juce::Logger::writeToLog ("==== std::terminate called ====");
        writeCrashReport (nullptr);
    }

    // The report is written: abort's SIGABRT must end the process, not come
    // back through the crash hook.
    std::signal (SIGABRT, SIG_DFL);
    std::abort();
}

void CrashReporter::install()
{
    FaultTrap::prepareThisThread();
    preloadBacktrace();
    FaultTrap::setCrashHook (&onFatalSignal);
    std::set_terminate (&onTerminate);
}

void CrashReporter::writeStartupMarker()
{
    writeMarker (startLinePrefix + AppLog::timeText (juce::Time::getCurrentTime()));
}

juce::String CrashReporter::readStartupMarker()
{
    // One line, written by this program; anything longer is not its marker.
    return StoredText::readFile (startupMarkerFile(), "start-up marker", 4096).value_or (juce::String()).trim();
}

void CrashReporter::markOrderlyEnd()
{
    const auto marker = readStartupMarker();
    if (marker.startsWith (startLinePrefix) && ! marker.contains (orderlyEndText))
        writeMarker (marker + orderlyEndText + AppLog::timeText (juce::Time::getCurrentTime()));
}

bool CrashReporter::markerTellsOrderlyEnd (const juce::String& marker)
{
    return marker.isEmpty() || marker.contains (orderlyEndText);
}

juce::File CrashReporter::checkPreviousCrash (const std::function<juce::File()>& recoveryCandidate)
{
    return takeCrashReport() ? askRecoveryCandidate (recoveryCandidate) : juce::File();
}

CrashReporter::PreviousRun CrashReporter::checkPreviousRun (const juce::String& previousMarker,
                                                            const std::function<juce::File()>& recoveryCandidate)
{
    if (takeCrashReport())
        return { PreviousRunEnd::crashed, askRecoveryCandidate (recoveryCandidate) };
    if (markerTellsOrderlyEnd (previousMarker))
        return {};

    // Nothing ran at its end, so nothing was saved then: the user must hear
    // that the run ended, and what of the session is on disk.
    juce::Logger::writeToLog ("Previous run did not end in order: " + LogText::oneLine (previousMarker)
                              + " - no orderly shutdown (the process was killed, ran out of memory or lost power)");
    return { PreviousRunEnd::notInOrder, askRecoveryCandidate (recoveryCandidate) };
}
} // namespace zq
