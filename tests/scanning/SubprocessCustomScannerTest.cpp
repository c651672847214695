// The known list's custom scanner: one file at a time in a scanner child.

#include "ScannerTestSupport.h"

#include "scanning/SubprocessCustomScanner.h"

namespace zq::test
{
namespace
{
// This fixture adds nothing of its own. Through ScannerTest, each test starts with the fault
// variables cleared and the real program set as the scanner executable.
class CustomScanner : public ScannerTest
{
};

TEST_F (CustomScanner, ScansInAChildAndSurvivesACrashingFile)
{
    BundleFolder bundles;
    const auto crash = bundles.faultyCopy ("crash", "construct:null");
    juce::VST3PluginFormat format;
    SubprocessCustomScanner scanner;

    // The crashing copy sits between two good bundles, so the third case shows that scanning goes
    // on after a child dies. The empty bundle returns true with 0 types, unlike the crash, which
    // returns false.
    const struct
    {
        juce::String file;
        bool loaded;
        int types;
    } cases[] = {
        { testPluginBundle ("ZQ Test Gain").getFullPathName(), true, 1 },
        { crash, false, 0 },
        { testPluginBundle ("ZQ Test Midi").getFullPathName(), true, 1 },
        { bundles.emptyBundle ("Empty.vst3"), true, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file.toStdString());
        juce::OwnedArray<juce::PluginDescription> found;
        EXPECT_EQ (scanner.findPluginTypesFor (format, found, c.file), c.loaded);
        EXPECT_EQ (found.size(), c.types);
    }

    scanner.scanFinished();
    // childProcessesOfThisProcess counts zombies too, so the child must have ended and been reaped
    // by the time scanFinished returns.
    EXPECT_TRUE (childProcessesOfThisProcess().empty()) << "the child ends with the scan";
}

TEST_F (CustomScanner, KnownListScansThroughIt)
{
    juce::KnownPluginList list;
    // The known list hands each file to the custom scanner.
    list.setCustomScanner (std::make_unique<SubprocessCustomScanner>());
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;

    EXPECT_TRUE (list.scanAndAddFile (testPluginBundle ("ZQ Test Latency").getFullPathName(), true, found, format));
    ASSERT_EQ (list.getNumTypes(), 1);
    EXPECT_EQ (list.getTypes()[0].name, "ZQ Test Latency");
    EXPECT_EQ (statsOf ("ZQ Test Latency"), nullptr) << "the module was never loaded in the host";
}
} // namespace
} // namespace zq::test
