#include "scanning/PluginScanManager.h"

#include "services/AppLog.h"
#include "services/StoredText.h"
#include "scanning/InProcessLatencyProbe.h"

namespace zq
{
namespace
{
constexpr int highLatencyWarningSamples = 2400; // 50 ms at 48 kHz
} // namespace

//==============================================================================
// Probe crash recovery

juce::File PluginScanManager::getProbeDeadMansFile()
{
    return getLogsFolder().getChildFile ("probe-deadmansfile.txt");
}

// A dead-man file at start-up means the previous run died while it measured
// that plug-in in its own process. It goes off My list, and its file on the
// known list's blacklist, so that no later scan measures it in-process again.
void PluginScanManager::recoverFromProbeCrash()
{
    const auto deadMansFile = getProbeDeadMansFile();
    if (deadMansFile.getFullPathName().isEmpty())
        return;
    // A plug-in key, never large; anything else in its place stays unread.
    const auto stored = StoredText::readFile (deadMansFile, "probe dead-man file", 65536);
    if (! stored)
        return;

    const auto key = stored->trim();
    if (key.isNotEmpty())
    {
        appendScanLog ("RECOVERY: previous run crashed while probing '" + key + "' - auto-excluding it");
        {
            std::lock_guard<std::mutex> lock (recordsMutex);
            excluded.insert (key.toStdString());
        }

        for (const auto& description : knownList.getTypes())
        {
            if (getPluginKey (description) == key)
            {
                addToBlacklist (description.fileOrIdentifier);
                appendScanLog ("RECOVERY: blacklisted its file, it will not be probed in-process again: "
                               + description.fileOrIdentifier);
            }
        }
    }

    deadMansFile.deleteFile();
    saveSettings();
}

void PluginScanManager::ScannerThread::measureLatencies()
{
    owner.phase = 2;
    owner.progress = 0.0f;
    owner.setCurrentScanItem ({});

    // From here plug-in code runs in this process. What the file scan found
    // is written now, so that a plug-in that takes the process down loses
    // nothing and the next start can find the file it came from.
    owner.saveSettings();

    owner.appendScanLog ("=== Phase 2: probing latencies ===");
    const auto chosen = choosePluginsToProbe();
    owner.appendScanLog ("  " + juce::String (chosen.size()) + " plugin(s) need a latency probe");

    bool stopped = false;
    for (int i = 0; i < chosen.size() && ! stopped && ! threadShouldExit(); ++i)
    {
        owner.setCurrentScanItem (chosen.getReference (i).name);
        owner.progress = (float) i / (float) juce::jmax (1, chosen.size());
        measureOne (chosen.getReference (i), stopped);
    }

    owner.progress = 1.0f;
}

juce::Array<juce::PluginDescription> PluginScanManager::ScannerThread::choosePluginsToProbe()
{
    juce::Array<juce::PluginDescription> chosen;
    for (const auto& description : owner.knownList.getTypes())
    {
        if (owner.getLatencySamples (description) >= 0)
            continue;

        if (description.fileOrIdentifier.containsIgnoreCase ("WaveShell"))
        {
            owner.setLatencySamples (description, 0);
            owner.appendScanLog ("  skip probe '" + description.name + "' (WaveShell - measured live on load)");
            continue;
        }

        // A plug-in that crashed a probe (caught, or by killing the process)
        // has its file blacklisted; one the user blacklisted is never loaded.
        // Neither runs in this process again.
        if (owner.isUserBlacklisted (description))
        {
            owner.appendScanLog ("  skip probe '" + description.name + "' (user blacklisted)");
            continue;
        }
        if (owner.isFileBlacklisted (description.fileOrIdentifier))
        {
            owner.appendScanLog ("  skip probe '" + description.name + "' (file blacklisted)");
            continue;
        }

        chosen.add (description);
    }
    return chosen;
}

void PluginScanManager::ScannerThread::measureOne (const juce::PluginDescription& description, bool& stopped)
{
    // The dead-man file names the plug-in for as long as its code runs here:
    // if it takes the process down, the next start knows which one it was.
    const auto deadMansFile = getProbeDeadMansFile();
    deadMansFile.getParentDirectory().createDirectory();
    if (! deadMansFile.replaceWithText (getPluginKey (description), false, false, nullptr))
    {
        owner.appendScanLog ("  [WARN] cannot write " + deadMansFile.getFullPathName()
                             + "; latency probes skipped (latencies are measured live on load)");
        stopped = true;
        return;
    }

    const auto latency = probeLatency (description);
    deadMansFile.deleteFile();

    if (! latency.has_value())
    {
        stopped = true; // told to stop: nothing is recorded for this one
        return;
    }

    owner.setLatencySamples (description, *latency);
    if (*latency < 0)
    {
        ++counts.measurementFailures;
        return;
    }

    owner.appendScanLog ("  probe '" + description.name + "' latency = " + juce::String (*latency) + " samples");
    ++counts.measured;
    if (*latency > highLatencyWarningSamples)
        owner.appendScanLog ("  [WARN] high latency (>50ms): " + description.name + " (" + juce::String (*latency)
                             + " samples)");
}

std::optional<int> PluginScanManager::ScannerThread::probeLatency (const juce::PluginDescription& description)
{
    using Kind = InProcessLatencyProbe::Outcome::Kind;
    const auto outcome = InProcessLatencyProbe::measure (owner.formatManager, description,
                                                         [this] { return threadShouldExit(); },
                                                         &PluginScanManager::translateScannerException);
    switch (outcome.kind)
    {
        case Kind::measured:
            return outcome.latency;

        case Kind::creationFailed:
            owner.appendScanLog ("  probe FAILED '" + description.name + "': " + outcome.text);
            return -1;

        case Kind::crashed:
            reportCrashedProbe (description, outcome.text);
            return -1;

        case Kind::abandoned:
            break;
    }
    return std::nullopt;
}

void PluginScanManager::ScannerThread::reportCrashedProbe (const juce::PluginDescription& description,
                                                           const juce::String& text)
{
    owner.appendScanLog ("  probe CRASHED '" + description.name + "' (" + text + ") - auto-excluded");
    owner.setExcluded (description, true);
    owner.addToBlacklist (description.fileOrIdentifier);
}
} // namespace zq
