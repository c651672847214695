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

    // Message thread. Sets the switch (the graphs see it from their next
    // block) and stores it, saving the settings file when the value changed;
    // without a user settings file the change lives in memory only.
    void setNanInfDetection (bool on);

    std::atomic<bool> nanInfDetection { false };
    juce::ApplicationProperties* const settings; // not owned

private:
    WatchdogSettings (const WatchdogSettings&) = delete;
    WatchdogSettings& operator= (const WatchdogSettings&) = delete;
};
} // namespace zq
