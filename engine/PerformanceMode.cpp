/*
 * Holds the Config or Live mode in an atomic that any thread can read. A switch runs onSwitching
 * first, then stores the mode, writes it to the settings, broadcasts and logs.
 */
#include "engine/PerformanceMode.h"

#include "services/Alerts.h"
#include "services/SettingsFileWriter.h"

namespace zq
{
PerformanceMode::PerformanceMode (juce::PropertiesFile* settingsFile) : settings (settingsFile)
{
}

PerformanceMode::Mode PerformanceMode::getMode() const noexcept
{
    // Any stored value other than Live reads as Config.
    return mode.load() == Live ? Live : Config;
}

bool PerformanceMode::isLive() const noexcept
{
    return mode.load() == Live;
}

void PerformanceMode::setMode (Mode newMode)
{
    if (getMode() == newMode)
        return;
    if (onSwitching)
        onSwitching (newMode);
    // The mode is stored only after onSwitching returns, so the engine's locks hold before any
    // reader sees Live.
    mode.store (newMode);

    if (settings != nullptr)
    {
        // Written as the enum's integer value, 0 or 1.
        settings->setValue (settingsKey, (int) newMode);
        SettingsFileWriter::saveIfNeeded (*settings);
    }

    sendChangeMessage();
    juce::Logger::writeToLog (juce::String ("[PerformanceMode] switched to ")
                              + (newMode == Live ? "LIVE" : "CONFIG"));
}

void PerformanceMode::showLockedAlert (const juce::String& feature)
{
    const auto message = feature + " " + TRANS ("is locked while Live Mode is active.") + "\n\n"
                         + TRANS ("Click LIVE in the main window's toolbar to switch back to Config Mode, where "
                                  "configuration changes are allowed.");
    // A stray touch on a locked control mid-show must not leave Space and
    // Mute All dead until someone finds the OK button.
    Alerts::showNotice (juce::MessageBoxIconType::InfoIcon, TRANS ("Locked in Live Mode"), message);
}
} // namespace zq
