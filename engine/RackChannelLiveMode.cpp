/*
 * Weighs plug-in loads and chain changes against the channel's latency in Live Mode. A change may
 * go ahead only when the incoming plug-ins' catalogued latency fits within what the channel can
 * give up: its padding delay plus the latency of each plug-in being replaced, so the total delay
 * stays as it was. The warnings answer "", "unknown" or "high", which liveRefusalFor turns into
 * the refusal texts. A ready instance is weighed again by the latency it reports itself.
 */
#include "engine/RackChannel.h"

#include "services/AppLog.h"
#include "engine/ChannelMuteProcessor.h"
#include "engine/EngineEditLock.h"
#include "engine/GuardedInstanceCreation.h"
#include "engine/InstancePreparation.h"
#include "engine/MemoryLocking.h"
#include "engine/PeakMeterProcessor.h"
#include "engine/PerformanceMode.h"
#include "engine/PluginLatency.h"
#include "engine/PluginUserDefaults.h"
#include "engine/RackEngine.h"
#include "engine/RackStateXml.h"
#include "engine/SehGuard.h"
#include "engine/StoredSlot.h"
#include "engine/Warmup.h"
#include "platform/BoundedLock.h"
#include "platform/MemoryInfo.h"
#include "scanning/PluginScanManager.h"
#include "services/EntryProblemLog.h"
#include "services/LogText.h"

#include <climits>
#include <optional>

namespace zq
{
//==============================================================================
// Latency and Live Mode.

bool RackChannel::isLive() const
{
    // Without a performance mode the channel behaves as in Config Mode, and nothing is refused.
    return engine->performanceMode != nullptr && engine->performanceMode->isLive();
}

int RackChannel::catalogueLatencyOf (const juce::PluginDescription& description) const
{
    // -1 both for a plug-in never measured and when there is no scan manager.
    return engine->scanManager != nullptr ? engine->scanManager->getLatencySamples (description) : -1;
}

int RackChannel::reportedLatencyOf (int slot) const
{
    // A negative report is counted as no latency.
    if (auto node = getSlotNode (slot))
        if (auto* processor = node->getProcessor())
            return juce::jmax (0, processor->getLatencySamples());
    return 0;
}

int RackChannel::sumOfReportedLatencies() const
{
    int sum = 0;
    for (int s = 0; s < numSlots; ++s)
        sum += reportedLatencyOf (s);
    return sum;
}

juce::String RackChannel::getLiveLoadLatencyWarning (int slot, const juce::PluginDescription& description) const
{
    return getLiveChangeLatencyWarning ({ { slot, description } });
}

juce::String RackChannel::getLiveChangeLatencyWarning (const std::vector<SlotChange>& changes) const
{
    if (! isLive() || graph == nullptr)
        return {};

    // What the channel already delays by and can give up: its padding, and
    // the latency of every plug-in being replaced.
    int incoming = 0;
    int available = graph->paddingDelay;
    for (const auto& change : changes)
    {
        if (change.incoming.has_value())
        {
            const int latency = catalogueLatencyOf (*change.incoming);
            // One unmeasured incoming plug-in ends the weighing as "unknown", even when the others
            // already would not fit.
            if (engine->scanManager == nullptr || latency < 0)
                return "unknown";
            incoming += latency;
        }
        // A replaced plug-in frees the larger of its reported and catalogued latency. Example:
        // padding 64, a replaced plug-in reporting 128, an incoming one catalogued at 200 gives
        // 192 < 200, "high"; at 192 it fits.
        if (isSlotIndex (change.slot) && graph->getSlotNode (change.slot) != nullptr)
            available += juce::jmax (reportedLatencyOf (change.slot),
                                     catalogueLatencyOf (slots[(size_t) change.slot].description));
    }
    // Equal amounts fit.
    return available < incoming ? "high" : "";
}

bool RackChannel::isLiveModeRefusal (const juce::String& error)
{
    return error == liveRefusalAddsLatency || error == liveRefusalUnknownLatency;
}

juce::String RackChannel::liveRefusalFor (const juce::String& warning)
{
    if (warning.isEmpty())
        return {};
    // Any non-empty warning other than "unknown" gets the adds-latency text.
    return warning == "unknown" ? liveRefusalUnknownLatency : liveRefusalAddsLatency;
}

// The request was weighed by what the catalogue knew, perhaps in Config Mode;
// the instance now says what it really delays by. It may go in only when the
// channel's padding and the plug-in it replaces take that delay up, as the
// channel's latency is then what it was.
juce::String RackChannel::liveRefusalOfRequest (int slot, const juce::PluginDescription& description) const
{
    return liveRefusalFor (getLiveLoadLatencyWarning (slot, description));
}

juce::String RackChannel::liveRefusalOfReadyInstance (int slot, const juce::AudioProcessor& instance) const
{
    if (! isLive() || graph == nullptr)
        return {};
    const int incoming = juce::jmax (0, instance.getLatencySamples());
    // Only the replaced plug-in's reported latency counts here. Example: padding 0, empty slot,
    // instance reporting 32 is refused.
    return incoming > graph->paddingDelay + reportedLatencyOf (slot) ? liveRefusalAddsLatency : "";
}

bool RackChannel::hasOnlyZeroLatencyPlugins() const
{
    // Without a graph there are no plug-ins to count.
    if (graph == nullptr)
        return true;

    // An occupied slot fails when either its reported or its catalogued latency is above 0.
    for (int s = 0; s < numSlots; ++s)
        if (graph->getSlotNode (s) != nullptr
            && juce::jmax (reportedLatencyOf (s), catalogueLatencyOf (slots[(size_t) s].description)) > 0)
            return false;
    return true;
}
} // namespace zq
