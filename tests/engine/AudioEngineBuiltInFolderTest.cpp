// The built-in "Plugins" folder beside the program is registered when the
// audio engine starts for the first time, and a start-up check that could not
// scan leaves the folder to be checked again. The folder lies beside the
// running program, so the test runs a copy of this test program from a private
// folder with its own "Plugins" folder: no other test process ever sees it.

#include "AudioEngineTestSupport.h"
#include "harness/FakeAudioDevice.h"

#include "harness/CapturedLog.h"
#include "harness/ChildProcess.h"
#include "harness/TestHome.h"
#include "harness/TestPlugins.h"
#include "scanning/PluginScanManager.h"
#include "scanning/PluginScannerCoordinator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace zq::test
{
namespace
{
constexpr const char* childVariable = "ZQ_ENGINE_BUILTIN_CHILD";
constexpr const char* fingerprintKey = "builtInFolderFingerprint";

juce::StringArray userListNames (PluginScanManager& manager)
{
    juce::StringArray names;
    for (const auto& type : manager.getUserListTypes())
        names.add (type.name);
    return names;
}

// Runs only as the child of AudioEngineBuiltInFolder.RegisteredOnFirstStart,
// from a copy of the test program that has a "Plugins" folder beside it.
TEST (AudioEngineBuiltInFolderChild, RegisteredOnFirstStart)
{
    if (std::getenv (childVariable) == nullptr)
        GTEST_SKIP() << "runs only as the child of the engine's built-in folder test";

    juce::ScopedJuceInitialiser_GUI gui;
    CapturedLog log;
    EngineSettings settings;
    ASSERT_TRUE (PluginScanManager::getBuiltInPluginsFolder().isDirectory());
    const auto fingerprint = PluginScanManager::computeBuiltInFolderFingerprint();
    ASSERT_TRUE (fingerprint.isNotEmpty());

    {
        // Without a plug-in format nothing can be scanned: the folder is not
        // marked as registered.
        juce::AudioPluginFormatManager noFormats;
        PluginScanManager manager (noFormats, &settings.user());
        settleMessages();
        EXPECT_FALSE (manager.isScanning());
        EXPECT_FALSE (settings.user().containsKey (fingerprintKey)) << log.text();
    }

    {
        // Without a scanner program neither.
        juce::AudioPluginFormatManager formats;
        formats.addDefaultFormats();
        PluginScannerCoordinator::setScannerExecutable (juce::File (TestHome::path()).getChildFile ("no-such-program"));
        PluginScanManager manager (formats, &settings.user());
        EXPECT_TRUE (runMessagesUntil ([&] { return ! manager.isScanning(); }, 180.0));
        PluginScannerCoordinator::setScannerExecutable (programFile());
        EXPECT_FALSE (settings.user().containsKey (fingerprintKey)) << log.text();
        EXPECT_TRUE (userListNames (manager).isEmpty());
    }

    // The first start of the engine itself registers the folder's plug-in.
    log.clear();
    FakeDriver driver;
    FakeDeviceTypes types (driver);
    const platform::AudioDeviceTypes::ScopedReplacement replacement (types);
    AudioEngine engine (&settings.store);
    EXPECT_TRUE (log.contains ("Built-in plugins folder has 1 file(s); registering at startup..."));
    ASSERT_TRUE (runMessagesUntil ([&] { return ! engine.scanManager.isScanning(); }, 180.0));
    EXPECT_TRUE (log.contains ("Built-in scan done: 1 new built-in plugin(s) added.")) << log.text();
    EXPECT_EQ (userListNames (engine.scanManager), juce::StringArray ({ "ZQ Test Gain" }));
    EXPECT_EQ (settings.user().getValue (fingerprintKey), fingerprint);
}

TEST (AudioEngineBuiltInFolder, RegisteredOnFirstStart)
{
    // A copy of this program (a hard link where the file system allows)
    // with a "Plugins" folder of its own beside it.
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    const auto programFolder = juce::File (TestHome::path()).getChildFile ("engine-program");
    const auto copy = programFolder.getChildFile (self.getFileName());
    const auto plugins = programFolder.getChildFile ("Plugins");
    ASSERT_TRUE (plugins.createDirectory().wasOk());
    if (link (self.getFullPathName().toRawUTF8(), copy.getFullPathName().toRawUTF8()) != 0)
    {
        ASSERT_TRUE (self.copyFileTo (copy) && copy.setExecutePermission (true));
    }
    ASSERT_TRUE (testPluginBundle ("ZQ Test Gain").createSymbolicLink (plugins.getChildFile ("ZQ Test Gain.vst3"), true));

    const auto childTemp = juce::File (TestHome::path()).getChildFile ("engine-child-tmp");
    ASSERT_TRUE (childTemp.createDirectory().wasOk());
    const auto child = runChild ({ copy.getFullPathName().toStdString(),
                                   "--gtest_filter=AudioEngineBuiltInFolderChild.RegisteredOnFirstStart" },
                                 { { childVariable, "1" }, { "TMPDIR", childTemp.getFullPathName().toStdString() } },
                                 400.0);
    EXPECT_TRUE (child.exited && child.exitCode == 0) << child.output;
    EXPECT_NE (child.output.find ("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}
} // namespace
} // namespace zq::test
