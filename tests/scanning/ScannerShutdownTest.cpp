// A catalogue destroyed while its scan runs waits for the scanner thread for
// as long as it takes, and never kills it: a killed thread aborts the process
// here. The scan is held up past the manager's first wait by a log that
// stalls, as a slow disk would, on the scan's closing line. The check runs in
// a child process, since the failure it guards against ends the process.

#include "CatalogueFixture.h"
#include "ScannerTestSupport.h"

#include "harness/ChildProcess.h"
#include "harness/TestPlugins.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace zq::test
{
namespace
{
constexpr const char* childVariable = "ZQ_SCANNER_SHUTDOWN_CHILD";

// Holds up the scanner thread's closing line for longer than the manager's
// first wait at shutdown.
class StallingLog final : public CapturedLog
{
protected:
    void logMessage (const juce::String& message) override
    {
        auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
        const bool onMessageThread = messageManager != nullptr && messageManager->isThisTheMessageThread();
        if (! onMessageThread && message.startsWith ("=== Done"))
            std::this_thread::sleep_for (std::chrono::seconds (35));
        CapturedLog::logMessage (message);
    }
};

// Runs only as the child of ScannerShutdown.WaitsForTheScanThreadWithoutKillingIt.
TEST (ScannerShutdownChild, DestroyedWhileScanning)
{
    if (std::getenv (childVariable) == nullptr)
        GTEST_SKIP() << "runs only as the child of the scanner shutdown test";

    juce::ScopedJuceInitialiser_GUI gui;
    StallingLog log;
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    juce::PropertiesFile settings (juce::File (TestHome::path()).getChildFile ("shutdown.settings"), options);

    {
        PluginScanManager manager (formats, &settings);
        manager.startScan ({ testPluginFolder().getFullPathName() }, nullptr, false);
        ASSERT_TRUE (manager.isScanning());
    }

    EXPECT_TRUE (log.contains ("[WARN] Scanner thread still running after 30 s - waiting for it to finish."))
        << log.text();
    EXPECT_TRUE (log.contains ("=== Done")) << "the scan ran to its own end";
}

TEST (ScannerShutdown, WaitsForTheScanThreadWithoutKillingIt)
{
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    const auto child = runChild ({ self.getFullPathName().toStdString(),
                                   "--gtest_filter=ScannerShutdownChild.DestroyedWhileScanning" },
                                 { { childVariable, "1" } }, 400.0);
    EXPECT_TRUE (child.exited && child.exitCode == 0) << child.output;
    EXPECT_NE (child.output.find ("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}
} // namespace
} // namespace zq::test
