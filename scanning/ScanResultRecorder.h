#pragma once

#include "scanning/ParallelSubprocessScanPool.h"

#include <string>
#include <unordered_set>

namespace zq
{
class PluginScanManager;

// Records the scan pool's results in the catalogue, one at a time, as a scan
// run does in its phase 1: found effects are added to the known list (new
// ones enter the catalogue, or My list when they come from the built-in
// plug-ins folder), instruments' files go on the file blacklist, and a file
// whose child died, timed out or found nothing is blacklisted and logged.
class ScanResultRecorder
{
public:
    // preexistingKeys: the plug-in keys known when the scan started; their
    // exclusion state is left as it is.
    ScanResultRecorder (PluginScanManager& catalogue, std::unordered_set<std::string> preexistingKeys);

    // The keys of every type the catalogue knows now.
    static std::unordered_set<std::string> keysOfKnownTypes (PluginScanManager& catalogue);

    // Any thread; calls are serialised.
    void record (const ParallelSubprocessScanPool::Result& result);

    int getOkCount() const;
    int getFailedCount() const;
    int getInstrumentsSkippedCount() const;

    // The scan log line of a failed file: the prefix, the file, " - " and why.
    static constexpr const char* failedLinePrefix = "  FAILED (on the failed-scan list; 'Clear blacklist' retries it): ";
    static juce::String failureLine (const juce::String& file, const juce::String& reason);

private:
    PluginScanManager& catalogue;
    const std::unordered_set<std::string> preexisting;
    juce::CriticalSection lock;
    int ok = 0;
    int failed = 0;
    int instrumentsSkipped = 0;

    JUCE_DECLARE_NON_COPYABLE (ScanResultRecorder)
};
} // namespace zq
