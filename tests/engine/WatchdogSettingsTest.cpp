// The NaN/Inf switch starts from the user settings file.

#include "engine/WatchdogSettings.h"

#include <gtest/gtest.h>

namespace zq::test
{
namespace
{
// Options for the user settings file at a fixed folder under ~/.config, the file every test here
// writes and reads back.
juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "ZQCorvane";
    options.filenameSuffix = ".settings";
    options.folderName = juce::File ("~/.config/Zantoq/ZQCorvane").getFullPathName();
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    return options;
}

// What a start of the program finds: a settings store opened afresh on the
// file the previous run left.
bool detectionAtStart (const juce::var* storedValue)
{
    {
        // The previous run saves and is destroyed before the next store opens the same file.
        juce::ApplicationProperties previousRun;
        previousRun.setStorageParameters (settingsOptions());
        auto* file = previousRun.getUserSettings();
        if (storedValue != nullptr)
            file->setValue (WatchdogSettings::nanInfDetectionKey, *storedValue);
        else
            file->removeValue (WatchdogSettings::nanInfDetectionKey);
        // Passes when the save succeeded or nothing was left to save.
        EXPECT_TRUE (file->saveIfNeeded() || ! file->needsToBeSaved());
    }

    juce::ApplicationProperties thisRun;
    thisRun.setStorageParameters (settingsOptions());
    // The switch is read from the store when the object is built, and the store is kept for later
    // writes.
    WatchdogSettings watchdog (&thisRun);
    EXPECT_EQ (watchdog.settings, &thisRun);
    return watchdog.nanInfDetection.load();
}

TEST (WatchdogSettings, StartsFromTheStoredSwitch)
{
    const juce::var on (true), off (false);
    EXPECT_FALSE (detectionAtStart (nullptr)) << "absent means off";
    EXPECT_TRUE (detectionAtStart (&on));
    EXPECT_FALSE (detectionAtStart (&off));
    // After these runs the settings file exists on disk.
    EXPECT_TRUE (settingsOptions().getDefaultFile().existsAsFile());
}

TEST (WatchdogSettings, SetNanInfDetectionStoresAndSavesAtOnce)
{
    const auto file = settingsOptions().getDefaultFile();
    juce::ApplicationProperties store;
    store.setStorageParameters (settingsOptions());
    store.getUserSettings()->removeValue (WatchdogSettings::nanInfDetectionKey);
    store.getUserSettings()->saveIfNeeded();
    WatchdogSettings watchdog (&store);

    for (bool on : { true, false, true })
    {
        watchdog.setNanInfDetection (on);
        EXPECT_EQ (watchdog.nanInfDetection.load(), on);
        EXPECT_FALSE (store.getUserSettings()->needsToBeSaved()) << "saved at once";
        // The file on disk holds it, as a fresh start would read it.
        juce::PropertiesFile onDisk (file, settingsOptions());
        // The default is the opposite of the expected value, so a missing key fails the check.
        EXPECT_EQ (onDisk.getBoolValue (WatchdogSettings::nanInfDetectionKey, ! on), on);
    }

    // Without a store the switch still changes in memory.
    WatchdogSettings memoryOnly (nullptr);
    memoryOnly.setNanInfDetection (true);
    EXPECT_TRUE (memoryOnly.nanInfDetection.load());
}

TEST (WatchdogSettings, WithoutASettingsStoreDetectionIsOff)
{
    WatchdogSettings watchdog (nullptr);
    EXPECT_FALSE (watchdog.nanInfDetection.load());
}
} // namespace
} // namespace zq::test
