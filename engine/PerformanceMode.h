#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>

namespace zq
{
// Config Mode allows every change; Live Mode is the lock-down for the stage.
// This object only holds the mode and announces changes: each feature asks
// it (or is told by the audio engine) and refuses its own locked operations,
// showing showLockedAlert when it does.
class PerformanceMode : public juce::ChangeBroadcaster
{
public:
    enum Mode
    {
        Config = 0,
        Live = 1
    };

    // settings may be null; the mode is then kept in memory only. Every start
    // is in Config Mode, whatever the stored key says.
    explicit PerformanceMode (juce::PropertiesFile* settings);

    // Any thread.
    Mode getMode() const noexcept;
    bool isLive() const noexcept;

    // Message thread. A switch to the mode already set does nothing;
    // otherwise it stores "zqPerformanceMode", saves, announces and logs.
    void setMode (Mode newMode);

    // Called by setMode on the message thread with the new mode, before the
    // mode changes and before anyone is told: for the locks that must hold
    // from the very first moment of Live Mode (the audio engine's). Every
    // other listener hears the change message.
    std::function<void (Mode)> onSwitching;

    // Message thread. The one "Locked in Live Mode" notice; feature is a text
    // the caller has already translated ("MIDI Learn", "Plugin scanning"...).
    static void showLockedAlert (const juce::String& feature);

    static constexpr const char* settingsKey = "zqPerformanceMode";

private:
    juce::PropertiesFile* settings = nullptr;
    std::atomic<int> mode { Config };

    JUCE_DECLARE_WEAK_REFERENCEABLE (PerformanceMode)
    JUCE_DECLARE_NON_COPYABLE (PerformanceMode)
};
} // namespace zq
