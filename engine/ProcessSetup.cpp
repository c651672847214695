/*
 * Prepares the whole process for live audio and undoes it at shutdown. Each step goes through the
 * ProcessControl singleton and writes one "[Priority]" log line with its outcome. No step reports
 * failure to its caller. The priority step tries realtime first and then high. Sleep prevention
 * and the timer resolution each have a matching restore call for shutdown.
 */
#include "engine/ProcessSetup.h"

#include "platform/ProcessControl.h"

#include <juce_events/juce_events.h>

namespace zq
{
using platform::ProcessControl;

void setProcessPriorityClass()
{
    auto& process = ProcessControl::get();
    const auto realtime = process.setPriorityClass (ProcessControl::realtime);
    if (realtime.ok)
    {
        juce::Logger::writeToLog ("[Priority] Every thread at nice value -20 (the highest time-sharing priority)");
        return;
    }

    // Tried only after realtime was refused. Its log line also carries realtime's error code, so
    // both refusals can be read from one line.
    const auto high = process.setPriorityClass (ProcessControl::high);
    if (high.ok)
        juce::Logger::writeToLog ("[Priority] Nice value -20 refused (err " + juce::String (realtime.error)
                                  + "), every thread at nice value -10");
    else
        juce::Logger::writeToLog ("[Priority] Nice value -10 refused too (err " + juce::String (high.error)
                                  + "), the threads stay at nice value 0");
}

namespace
{
// The name the session manager lists as the holder of the sleep lock.
juce::String programName()
{
    // With no application instance, the fixed name below is the one the sleep lock is listed
    // under.
    if (auto* application = juce::JUCEApplicationBase::getInstance())
        return application->getApplicationName();
    return "ZQ Corvane";
}
} // namespace

void preventSystemSleep()
{
    // Only a block of both the system's sleep and the display's (where there
    // is one) counts: the line must not claim that the machine stays awake
    // when only the screen saver was held off.
    const auto who = programName();
    if (ProcessControl::get().preventSleep (who.toRawUTF8(), "Live audio is running").complete())
        juce::Logger::writeToLog ("[Priority] Sleep inhibitor: sleep/screen-off blocked");
    else
        juce::Logger::writeToLog ("[Priority] Sleep inhibitor failed (system may sleep)");
}

void disablePowerThrottling()
{
    const auto result = ProcessControl::get().disablePowerThrottling();
    // A notSupportedError result is logged as nothing to switch off, not as a failure. Only other
    // error codes are reported as refused.
    if (result.ok)
        juce::Logger::writeToLog ("[Priority] Power throttling switched off for this process");
    else if (result.error == platform::notSupportedError)
        juce::Logger::writeToLog ("[Priority] Power throttling: not available on Linux (the kernel does not slow a "
                                  "process down on its own) - nothing to switch off");
    else
        juce::Logger::writeToLog ("[Priority] Power throttling could not be switched off (err "
                                  + juce::String (result.error) + ") - non-fatal");
}

void setTimerResolution()
{
    // A failure leaves the timer as it was. It is only logged, and restoreTimerResolution() is
    // still called at shutdown.
    const auto result = ProcessControl::get().beginTimerResolution();
    if (result.ok)
        juce::Logger::writeToLog ("[Priority] Timer slack -> 1 ns (per-thread, inherited)");
    else
        juce::Logger::writeToLog ("[Priority] Timer slack -> 1 ns failed (code " + juce::String (result.error)
                                  + ") - non-fatal");
}

void restoreSystemSleep()
{
    // Releases the block taken by preventSystemSleep().
    ProcessControl::get().allowSleep();
}

void restoreTimerResolution()
{
    ProcessControl::get().endTimerResolution();
}
} // namespace zq
