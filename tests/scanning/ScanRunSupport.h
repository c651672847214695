#pragma once

// Shared by the scan-run tests: a catalogue on a private settings file, the
// real program as the scanner child, and a message loop that turns while a
// scan proceeds (its latency probes and its completion need it).

#include "CatalogueFixture.h"
#include "ScannerTestSupport.h"

#include <cstdlib>
#include <optional>

namespace zq::test
{
// Turns the message loop until the condition holds or timeoutMs passed; no
// time is asserted. sliceMs: how long the loop turns between two looks at
// condition; a short slice sees a state that lasts only a few messages (a
// probe underway).
template <typename Condition>
bool pumpUntil (Condition condition, int timeoutMs = 180000, int sliceMs = 10)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (sliceMs);
    }
    return true;
}

inline void pumpFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

// The known description of that name, if any.
inline std::optional<juce::PluginDescription> knownType (PluginScanManager& manager, const juce::String& name)
{
    for (const auto& type : manager.getKnownPluginList().getTypes())
        if (type.name == name)
            return type;
    return std::nullopt;
}

// The names of this process's threads (as the kernel keeps them: 15 chars).
inline juce::StringArray threadNamesOfThisProcess()
{
    juce::StringArray names;
    for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        names.add (task.getChildFile ("comm").loadFileAsString().trim());
    return names;
}

inline bool scannerThreadIsAlive()
{
    const auto shortName = juce::String (PluginScanManager::scannerThreadName).substring (0, 15);
    return threadNamesOfThisProcess().contains (shortName);
}

class ScanRunTest : public CatalogueTest
{
protected:
    void SetUp() override
    {
        setenv ("ZQ_TEST_FAULT", "", 1);
        unsetenv ("ZQ_TEST_FAULT_FILE");
        PluginScannerCoordinator::setScannerExecutable (programFile());
        PluginScanManager::getProbeDeadMansFile().deleteFile();
    }

    void TearDown() override { PluginScannerCoordinator::setScannerExecutable (programFile()); }

    // Runs one scan to its end with the message loop turning; false when it
    // did not end within the time-out.
    bool scan (PluginScanManager& manager, bool onlyNew, PluginScanManager::ScanProgress& progress)
    {
        bool finished = false;
        manager.startScan ({ bundles.getFolder().getFullPathName() },
                           [&] (PluginScanManager::ScanProgress p) {
                               progress = p;
                               finished = true;
                           },
                           onlyNew);
        return pumpUntil ([&] { return finished; });
    }

    static bool sameProgress (const PluginScanManager::ScanProgress& a, const PluginScanManager::ScanProgress& b)
    {
        return a.knownTotal == b.knownTotal && a.newPlugins == b.newPlugins && a.failedScans == b.failedScans
               && a.latenciesMeasured == b.latenciesMeasured && a.latencyFailures == b.latencyFailures;
    }

    static std::string describe (const PluginScanManager::ScanProgress& p)
    {
        return "{ known " + std::to_string (p.knownTotal) + ", new " + std::to_string (p.newPlugins) + ", failed "
               + std::to_string (p.failedScans) + ", measured " + std::to_string (p.latenciesMeasured)
               + ", measurement failures " + std::to_string (p.latencyFailures) + " }";
    }

    static juce::String deadMansFileText()
    {
        return PluginScanManager::getProbeDeadMansFile().loadFileAsString();
    }

    BundleFolder bundles;
};
} // namespace zq::test
