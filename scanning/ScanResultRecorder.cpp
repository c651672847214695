#include "scanning/ScanResultRecorder.h"

#include "scanning/PluginScanManager.h"

namespace zq
{
ScanResultRecorder::ScanResultRecorder (PluginScanManager& catalogueToFill, std::unordered_set<std::string> preexistingKeys)
    : catalogue (catalogueToFill), preexisting (std::move (preexistingKeys))
{
}

std::unordered_set<std::string> ScanResultRecorder::keysOfKnownTypes (PluginScanManager& catalogue)
{
    std::unordered_set<std::string> keys;
    for (const auto& type : catalogue.getKnownPluginList().getTypes())
        keys.insert (PluginScanManager::getPluginKey (type).toStdString());
    return keys;
}

// The file goes on the list of failed scans, which the Plugins page empties
// with "Clear blacklist"; it is not on the user's Blacklist list, so the line
// must not say it is.
juce::String ScanResultRecorder::failureLine (const juce::String& file, const juce::String& reason)
{
    return failedLinePrefix + file + " - " + (reason.isNotEmpty() ? reason : juce::String ("no plug-in found"));
}

void ScanResultRecorder::record (const ParallelSubprocessScanPool::Result& result)
{
    const juce::ScopedLock guard (lock);

    if (! result.ok || result.descriptions.isEmpty())
    {
        catalogue.addToBlacklist (result.file);
        ++failed;
        catalogue.appendScanLog (failureLine (result.file, result.failure));
        return;
    }

    int effectsAdded = 0;
    for (const auto* type : result.descriptions)
    {
        if (type->isInstrument)
        {
            catalogue.addToBlacklist (type->fileOrIdentifier);
            ++instrumentsSkipped;
            continue;
        }

        catalogue.getKnownPluginList().addType (*type);
        if (preexisting.count (PluginScanManager::getPluginKey (*type).toStdString()) == 0)
            catalogue.setExcluded (*type, ! PluginScanManager::isInBuiltInFolder (*type));
        ++effectsAdded;
    }

    // A file of instruments only is skipped, not failed: it was read fine.
    if (effectsAdded > 0)
        ++ok;
}

int ScanResultRecorder::getOkCount() const
{
    const juce::ScopedLock guard (lock);
    return ok;
}

int ScanResultRecorder::getFailedCount() const
{
    const juce::ScopedLock guard (lock);
    return failed;
}

int ScanResultRecorder::getInstrumentsSkippedCount() const
{
    const juce::ScopedLock guard (lock);
    return instrumentsSkipped;
}
} // namespace zq
