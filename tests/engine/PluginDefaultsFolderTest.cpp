// There is one folder of plug-in defaults, beside the program's settings file
// in the application-data folder, whoever opens the store: the engine, or the
// store made on its own.

#include "AudioEngineTestSupport.h"
#include "harness/FakeAudioDevice.h"

#include "engine/PluginUserDefaults.h"
#include "harness/CapturedLog.h"
#include "harness/TestHome.h"
#include "harness/TestPlugins.h"

#include <gtest/gtest.h>

namespace zq::test
{
namespace
{
juce::File folderOf (const PluginUserDefaults& defaults)
{
    return defaults.getDefaultFile (describeTestPlugin ("ZQ Test Gain")).getParentDirectory();
}

TEST (PluginDefaultsFolder, OneFolderBesideTheSettingsFile)
{
    juce::ScopedJuceInitialiser_GUI gui;
    CapturedLog log;
    const EngineSettings programSettings;
    const auto besideSettings = programSettings.options.getDefaultFile().getSiblingFile ("plugin-defaults");
    // The settings' folder under the user's configuration folder (the
    // private home's here), not a folder worked out the same way twice.
    EXPECT_EQ (besideSettings, juce::File (TestHome::path()).getChildFile (".config/Zantoq/ZQCorvane/plugin-defaults"));

    EXPECT_EQ (PluginUserDefaults::getDefaultsFolder(), besideSettings);
    const PluginUserDefaults ownStore;
    EXPECT_EQ (folderOf (ownStore), besideSettings);
    EXPECT_TRUE (besideSettings.isDirectory());

    // An engine handed a settings store kept elsewhere still keeps its
    // defaults in the one folder.
    juce::PropertiesFile::Options elsewhere;
    elsewhere.applicationName = "ZQCorvane";
    elsewhere.folderName = juce::File (TestHome::path()).getChildFile ("elsewhere").getFullPathName();
    elsewhere.filenameSuffix = ".settings";
    elsewhere.storageFormat = juce::PropertiesFile::storeAsXML;
    juce::ApplicationProperties otherStore;
    otherStore.setStorageParameters (elsewhere);

    FakeDriver driver;
    FakeDeviceTypes types (driver);
    const platform::AudioDeviceTypes::ScopedReplacement replacement (types);
    for (auto* store : { &otherStore, static_cast<juce::ApplicationProperties*> (nullptr) })
    {
        AudioEngine engine (store);
        EXPECT_EQ (folderOf (engine.userDefaults), besideSettings) << (store != nullptr ? "store elsewhere" : "no store");
    }
}
} // namespace
} // namespace zq::test
