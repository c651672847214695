#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <atomic>

namespace zq
{
// The switch for silencing non-finite plug-in output, the only protection of
// the real-time path (which runs plug-ins unguarded). The message thread
// writes nanInfDetection; every channel graph reads it at the start of each
// block through a `const std::atomic<bool>*`, so a change takes effect from
// the next block without a lock.
class WatchdogSettings
{
public:
    static constexpr const char* nanInfDetectionKey = "watchdogNanInfDetection";

    // Reads the switch from the user settings (absent means off).
    explicit WatchdogSettings (juce::ApplicationProperties* settingsStore);

    // Sets the switch; a change is written to the user settings and the file
    // saved. Message thread.
    void setNanInfDetection (bool enabled);

    std::atomic<bool> nanInfDetection { false };
    juce::ApplicationProperties* const settings; // not owned

private:
    WatchdogSettings (const WatchdogSettings&) = delete;
    WatchdogSettings& operator= (const WatchdogSettings&) = delete;
};
} // namespace zq
