// New plug-ins in the built-in "Plugins" folder beside the program are
// registered at start-up. The folder lies beside the running program, so the
// test runs a copy of this test program from a private folder with its own
// "Plugins" folder: no other test process ever sees it.

#include "ScanRunSupport.h"

#include "harness/ChildProcess.h"

#include <unistd.h>

namespace zq::test
{
namespace
{
constexpr const char* settingsVariable = "ZQ_BUILTIN_CHILD_SETTINGS";

juce::String fingerprintStored (const juce::File& settingsFile)
{
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    return juce::PropertiesFile (settingsFile, options).getValue ("builtInFolderFingerprint");
}

// Runs only as the child of BuiltInFolder.NewPluginsAreRegisteredAtStartUp,
// from a copy of the test program that has a "Plugins" folder beside it.
TEST (BuiltInFolderChild, RegistersNewPluginsAtStartUp)
{
    const auto* settingsPath = std::getenv (settingsVariable);
    if (settingsPath == nullptr)
        GTEST_SKIP() << "runs only as the child of the built-in folder test";

    juce::ScopedJuceInitialiser_GUI gui;
    CapturedLog log;
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    PluginScannerCoordinator::setScannerExecutable (programFile());

    const auto builtIn = PluginScanManager::getBuiltInPluginsFolder();
    ASSERT_TRUE (builtIn.isDirectory());
    const juce::File settingsFile (juce::String::fromUTF8 (settingsPath));
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    const auto fingerprint = PluginScanManager::computeBuiltInFolderFingerprint();

    {
        // First start: both plug-ins are new; a scan of the folder's new
        // files registers them straight into My list.
        juce::PropertiesFile settings (settingsFile, options);
        PluginScanManager manager (formats, &settings);
        EXPECT_TRUE (manager.isScanning());
        EXPECT_TRUE (log.contains ("Built-in plugins folder has 2 file(s); registering at startup..."));
        ASSERT_TRUE (pumpUntil ([&] { return ! manager.isScanning() && log.contains ("Built-in scan done: "); }));
        EXPECT_TRUE (log.contains ("Built-in scan done: 2 new built-in plugin(s) added."));

        juce::StringArray myList;
        for (const auto& type : manager.getUserListTypes())
            myList.add (type.name);
        myList.sort (false);
        EXPECT_EQ (myList, juce::StringArray ({ "ZQ Test Gain", "ZQ Test Latency" }));
        EXPECT_EQ (manager.getScanLog()[0], "=== Phase 1: scanning (NEW ONLY, parallel) ===")
            << "the start-up line is in the app log only";
        EXPECT_EQ (fingerprintStored (settingsFile), fingerprint);
    }

    {
        // Unchanged folder: no scan.
        juce::PropertiesFile settings (settingsFile, options);
        PluginScanManager manager (formats, &settings);
        EXPECT_FALSE (manager.isScanning());
    }

    {
        // A changed folder whose entries are all known: the new fingerprint
        // is stored without a scan.
        juce::PropertiesFile settings (settingsFile, options);
        settings.setValue ("builtInFolderFingerprint", "stale");
        ASSERT_TRUE (settings.save());
        PluginScanManager manager (formats, &settings);
        EXPECT_FALSE (manager.isScanning());
        EXPECT_EQ (fingerprintStored (settingsFile), fingerprint);
    }

    {
        // A new bundle: registered, the others untouched.
        ASSERT_TRUE (testPluginBundle ("ZQ Test Midi").createSymbolicLink (builtIn.getChildFile ("ZQ Test Midi.vst3"),
                                                                            true));
        log.clear();
        juce::PropertiesFile settings (settingsFile, options);
        PluginScanManager manager (formats, &settings);
        EXPECT_TRUE (log.contains ("Built-in plugins folder has 3 file(s); registering at startup..."));
        ASSERT_TRUE (pumpUntil ([&] { return ! manager.isScanning() && log.contains ("Built-in scan done: "); }));
        EXPECT_TRUE (log.contains ("Built-in scan done: 1 new built-in plugin(s) added."));
        EXPECT_EQ (manager.getUserListTypes().size(), 3);
        EXPECT_EQ (fingerprintStored (settingsFile), PluginScanManager::computeBuiltInFolderFingerprint());
    }
}

class BuiltInFolder : public ScanRunTest
{
};

TEST_F (BuiltInFolder, NewPluginsAreRegisteredAtStartUp)
{
    // A copy of this program (a hard link where the file system allows)
    // with a "Plugins" folder of its own beside it.
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    const auto programFolder = juce::File (TestHome::path()).getChildFile ("program");
    const auto copy = programFolder.getChildFile (self.getFileName());
    const auto plugins = programFolder.getChildFile ("Plugins");
    ASSERT_TRUE (plugins.createDirectory().wasOk());
    if (link (self.getFullPathName().toRawUTF8(), copy.getFullPathName().toRawUTF8()) != 0)
    {
        ASSERT_TRUE (self.copyFileTo (copy) && copy.setExecutePermission (true));
    }

    ASSERT_TRUE (testPluginBundle ("ZQ Test Gain").createSymbolicLink (plugins.getChildFile ("ZQ Test Gain.vst3"), true));
    ASSERT_TRUE (testPluginBundle ("ZQ Test Latency").createSymbolicLink (plugins.getChildFile ("ZQ Test Latency.vst3"),
                                                                           true));
    ASSERT_TRUE (plugins.getChildFile ("readme.txt").create().wasOk());

    const auto childTemp = juce::File (TestHome::path()).getChildFile ("child-tmp");
    ASSERT_TRUE (childTemp.createDirectory().wasOk());
    const auto child = runChild ({ copy.getFullPathName().toStdString(),
                                   "--gtest_filter=BuiltInFolderChild.RegistersNewPluginsAtStartUp" },
                                 { { settingsVariable, settingsFile.getFullPathName().toStdString() },
                                   { "TMPDIR", childTemp.getFullPathName().toStdString() } },
                                 300.0);
    EXPECT_TRUE (child.exited && child.exitCode == 0) << child.output;
    EXPECT_NE (child.output.find ("[  PASSED  ] 1 test"), std::string::npos) << child.output;

    // name|size|last-write-ms per bundle, sorted ignoring case; other files
    // are left out; a folder's size is 0.
    const auto fingerprint = fingerprintStored (settingsFile);
    const auto lines = juce::StringArray::fromLines (fingerprint);
    ASSERT_EQ (lines.size(), 3) << fingerprint;
    EXPECT_TRUE (lines[0].startsWith ("ZQ Test Gain.vst3|0|"));
    EXPECT_TRUE (lines[1].startsWith ("ZQ Test Latency.vst3|0|"));
    EXPECT_TRUE (lines[2].startsWith ("ZQ Test Midi.vst3|0|"));
    EXPECT_EQ (lines[0].fromLastOccurrenceOf ("|", false, false).getLargeIntValue(),
               testPluginBundle ("ZQ Test Gain").getLastModificationTime().toMilliseconds());
    EXPECT_FALSE (fingerprint.endsWithChar ('\n'));
}
} // namespace
} // namespace zq::test
