/*
 * Reads the NaN/Inf detection switch from the user settings once, at construction; each later
 * change goes into the atomic first and is then persisted.
 */
#include "engine/WatchdogSettings.h"

#include "services/SettingsFileWriter.h"

namespace zq
{
WatchdogSettings::WatchdogSettings (juce::ApplicationProperties* settingsStore)
    : settings (settingsStore)
{
    // Without a settings store the switch keeps its default, off.
    if (settings == nullptr)
        return;

    if (auto* userSettings = settings->getUserSettings())
        nanInfDetection.store (userSettings->getBoolValue (nanInfDetectionKey, false));
}

void WatchdogSettings::setNanInfDetection (bool on)
{
    // Stored before the settings checks, so the early returns below never stop the change from
    // taking effect.
    nanInfDetection.store (on);

    if (settings == nullptr)
        return;

    if (auto* userSettings = settings->getUserSettings())
    {
        userSettings->setValue (nanInfDetectionKey, on);
        SettingsFileWriter::saveIfNeeded (*userSettings);
    }
}
} // namespace zq
