// Starts like the application does (app log, crash handling, start-up
// marker), then crashes the way it is told, is killed, ends in order, or
// runs the check of the next start (which then ends in order too):
//   zq_crash_probe null | overflow | terminate | abort | guarded-then-null | hang
//   zq_crash_probe killed | orderly
//   zq_crash_probe check [<session file>]
// It prints "armed" just before it crashes, so a test can tell the crash
// from a failure to start; the check prints how the previous run ended and
// the recovery candidate.

#include "services/AppLog.h"
#include "services/CrashReporter.h"
#include "engine/SehGuard.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

namespace
{
int* volatile nullTarget = nullptr;
volatile int sink = 0;

__attribute__ ((noinline)) int recurseWithoutEnd (int depth)
{
    volatile char frame[512];
    frame[0] = static_cast<char> (depth);
    if (depth == INT_MAX)
        return frame[0];
    return recurseWithoutEnd (depth + 1) + frame[0];
}

__attribute__ ((noinline)) void storeThroughNull()
{
    *nullTarget = 1;
}

// A log that never returns from the crash report's first line, the way a
// log whose lock the crashed code held would behave.
class HangingLogger final : public juce::Logger
{
public:
    explicit HangingLogger (juce::Logger& next) : inner (next) {}

protected:
    void logMessage (const juce::String& message) override
    {
        if (message.startsWith ("==== FATAL CRASH"))
            for (;;)
                std::this_thread::sleep_for (std::chrono::seconds (1));
        juce::Logger::setCurrentLogger (&inner);
        juce::Logger::writeToLog (message);
        juce::Logger::setCurrentLogger (this);
    }

private:
    juce::Logger& inner;
};

void armed()
{
    std::puts ("armed");
    std::fflush (stdout);
}
} // namespace

int main (int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";

    auto log = zq::AppLog::open();
    juce::Logger::setCurrentLogger (log.get());
    juce::Logger::writeToLog ("--- initialise() entered ---");
    const auto previousMarker = zq::CrashReporter::readStartupMarker();
    zq::CrashReporter::writeStartupMarker();
    zq::CrashReporter::install();

    if (mode == "check" || mode == "orderly")
    {
        if (mode == "check")
        {
            const juce::File session (argc > 2 ? juce::String (argv[2]) : juce::String());
            const auto previous = zq::CrashReporter::checkPreviousRun (previousMarker, [&]
            {
                return argc > 2 && session.existsAsFile() ? session : juce::File();
            });
            using End = zq::CrashReporter::PreviousRunEnd;
            std::printf ("end: %s\n", previous.end == End::crashed ? "crashed"
                                      : previous.end == End::notInOrder ? "not in order" : "in order");
            std::printf ("candidate: %s\n", previous.recoveryCandidate.getFullPathName().toRawUTF8());
        }
        zq::CrashReporter::markOrderlyEnd();
        juce::Logger::setCurrentLogger (nullptr);
        return 0;
    }

    if (mode == "killed")
    {
        armed();
        std::raise (SIGKILL); // as kill -9, the out-of-memory killer or a power cut: nothing runs after it
    }

    HangingLogger hanging (*log);
    if (mode == "hang")
        juce::Logger::setCurrentLogger (&hanging);

    if (mode == "guarded-then-null")
    {
        juce::String text;
        const bool ok = zq::SehGuard::runGuarded (storeThroughNull, [&] (const juce::String& t) { text = t; });
        std::printf ("guarded: %s %s\n", ok ? "true" : "false", text.toRawUTF8());
    }

    armed();
    if (mode == "null" || mode == "guarded-then-null" || mode == "hang")
        storeThroughNull();
    else if (mode == "overflow")
        sink = recurseWithoutEnd (0);
    else if (mode == "terminate")
        std::terminate();
    else if (mode == "abort")
        std::abort();

    std::fprintf (stderr, "unknown mode '%s'\n", mode.c_str());
    juce::Logger::setCurrentLogger (nullptr);
    return 2;
}
