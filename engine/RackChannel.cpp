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
namespace
{
// A name or message from a plug-in or a file, made safe for one log line.
juce::String safe (const juce::String& text)
{
    return LogText::oneLine (text);
}

// Every outcome of a load reaches its caller later, never from inside the
// request.
void postOutcome (const RackChannel::LoadCallback& onDone, const juce::String& text)
{
    if (onDone)
        juce::MessageManager::callAsync ([onDone, text] { onDone (text); });
}

// The file must lie inside one of the folders as it is written: no "." or
// ".." parts that would climb out of the folder again.
bool liesInsideFolders (const juce::String& path, const juce::StringArray& folders)
{
    if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
        return false;

    for (const auto& part : juce::StringArray::fromTokens (path, "/", ""))
        if (part == "." || part == "..")
            return false;

    const juce::File file (path);
    for (const auto& folderPath : folders)
        if (folderPath.isNotEmpty() && juce::File::isAbsolutePath (folderPath) && file.isAChildOf (juce::File (folderPath)))
            return true;
    return false;
}

// A plug-in load brings new modules and heap: keep the locked working set
// ahead of the process's size. Process-wide, message thread only; the lock
// is asked for again only when the target grows.
void raiseLockedWorkingSet()
{
    constexpr uint64_t headroom = 128ull * 1024 * 1024;
    constexpr uint64_t floor = 256ull * 1024 * 1024;
    static uint64_t largestTarget = 0;

    uint64_t target = juce::jmax (platform::MemoryInfo::residentBytes() + headroom, floor);
    if (const auto physical = platform::MemoryInfo::physicalBytes(); physical != 0)
        target = juce::jmin (target, (uint64_t) ((double) physical * 0.7));

    if (target <= largestTarget)
        return;
    largestTarget = target;
    MemoryLocking::lockWorkingSet (target);
}

void logLiveRefusal (const juce::String& pluginName, int slot, const juce::String& channelName,
                     const juce::String& refusal)
{
    log ("[Latency] '" + safe (pluginName) + "' not loaded into slot " + juce::String (slot + 1) + " of channel '"
         + safe (channelName) + "' in Live Mode: " + refusal);
}

bool isMissing (const juce::String& pluginFile)
{
    return juce::File::isAbsolutePath (pluginFile) && ! juce::File (pluginFile).exists();
}
} // namespace

RackChannel::RackChannel (RackEngine& owner, int channels)
    : engine (&owner),
      numChannels (channels == 2 ? 2 : 1),
      graph (std::make_unique<ChannelGraph> (numChannels))
{
    for (int i = 0; i < numSlots; ++i)
        slots[(size_t) i].index = i;
}

RackChannel::~RackChannel()
{
    if (graph != nullptr)
    {
        for (auto& slot : slots)
        {
            if (slot.nodeId != 0 && engine->onPluginNodeRemoved)
                engine->onPluginNodeRemoved (juce::AudioProcessorGraph::NodeID { slot.nodeId }, false);
            if (auto node = graph->getSlotNode (slot.index); node != nullptr && node->getProcessor() != nullptr)
                engine->editWatch.unwatch (*node->getProcessor());
            slot.pendingChanges.reset(); // before the graph takes its plug-in
            slot.nodeId = 0;
        }
    }

    masterReference.clear();
    graph.reset();
}

juce::String RackChannel::getDisplayName() const
{
    return name.isNotEmpty() ? name : getDefaultName();
}

juce::String RackChannel::getDefaultName() const
{
    if (firstInputCh < 0)
        return numChannels == 1 ? "(mono, no IO)" : "(stereo, no IO)";

    if (numChannels == 1)
        return juce::String (firstInputCh + 1);

    return juce::String (firstInputCh + 1) + "-" + juce::String (firstInputCh + 2);
}

void RackChannel::setName (const juce::String& newName)
{
    if (newName == name)
        return;
    name = newName;
    engine->announceEdit();
}

void RackChannel::setColourTag (juce::uint32 argb)
{
    if (argb == colourTag)
        return;
    colourTag = argb;
    engine->announceEdit();
}

void RackChannel::setFirstInputChannel (int channel)
{
    setFirstPhysicalChannel (firstInputCh, channel, graph != nullptr ? graph->getInputMeter() : nullptr);
}

void RackChannel::setFirstOutputChannel (int channel)
{
    setFirstPhysicalChannel (firstOutputCh, channel, graph != nullptr ? graph->getOutputMeter() : nullptr);
}

// The block road reads the field, hence the lock; the side's meter runs only
// while the side has a channel.
void RackChannel::setFirstPhysicalChannel (int& first, int channel, PeakMeterProcessor* meter)
{
    channel = juce::jmax (-1, channel);
    if (channel == first)
        return;

    {
        const EngineEditLock sl (*engine, "Channel '" + getDisplayName() + "': the physical channel pick");
        if (! sl.isHeld())
            return;
        first = channel;
        if (meter != nullptr)
            meter->active = channel >= 0;
    }
    engine->announceEdit();
}

juce::AudioProcessorGraph::Node::Ptr RackChannel::getSlotNode (int slot) const
{
    if (! isSlotIndex (slot) || graph == nullptr)
        return nullptr;
    return graph->getSlotNode (slot);
}

juce::String RackChannel::getSlotPluginName (int slot) const
{
    if (auto node = getSlotNode (slot))
        if (auto* processor = node->getProcessor())
            return processor->getName();
    return {};
}

juce::PluginDescription RackChannel::getSlotDescription (int slot) const
{
    if (! isSlotIndex (slot))
        return {};
    return slots[(size_t) slot].description;
}

bool RackChannel::insertPluginInstance (int slot, std::unique_ptr<juce::AudioProcessor> instance,
                                        const juce::PluginDescription& description, int holdSamples)
{
    if (! isSlotIndex (slot) || instance == nullptr || graph == nullptr)
        return false;

    auto& record = slots[(size_t) slot];

    // The replaced plug-in's editor windows close before its node goes, and
    // before the engine lock: closing them must not hold the audio back.
    if (record.nodeId != 0 && engine->onPluginNodeRemoved)
        engine->onPluginNodeRemoved (juce::AudioProcessorGraph::NodeID { record.nodeId }, false);

    juce::AudioProcessorGraph::Node::Ptr replaced; // dropped once the locks are released
    {
        const EngineEditLock sl (*engine, "Channel '" + getDisplayName() + "', slot " + juce::String (slot + 1)
                                              + ": inserting '" + description.name + "'");
        if (! sl.isHeld())
            return false;

        // Live Mode keeps the channel's latency: a replacement with less
        // latency than the plug-in it replaces must not shorten the chain,
        // so the padding makes up the difference.
        if (isLive())
            graph->setLatencyReserve (juce::jmax (graph->latencyReserve, sumOfReportedLatencies() + graph->paddingDelay));

        replaced = graph->setSlotPlugin (slot, std::move (instance));
        record.nodeId = graph->slotNodeIds[(size_t) slot].uid;
        // Set on every insertion: the slot may still count down a previous
        // plug-in's hold.
        graph->crossfadeRemaining[(size_t) slot].store (juce::jmax (0, holdSamples));
        validateSidechainRoute (slot);
        updateMidiInputFlag();
    }

    if (replaced != nullptr && replaced->getProcessor() != nullptr)
        engine->editWatch.unwatch (*replaced->getProcessor());
    record.pendingChanges.reset(); // the replaced plug-in's, while it still lives
    if (auto node = graph->getSlotNode (slot); node != nullptr && node->getProcessor() != nullptr)
    {
        engine->editWatch.watch (*node->getProcessor());
        record.pendingChanges = std::make_unique<PendingParameterChanges> (*node->getProcessor());
    }

    record.description = description;
    record.bypassed = false;
    record.lastStoredElement.reset();
    forgetMissing (slot);

    // A plug-in that arrives in a bypassed channel is bypassed with it.
    if (channelBypassed.load())
        applySlotBypass (slot);

    engine->announceEdit();
    return record.nodeId != 0;
}

void RackChannel::unloadSlot (int slot)
{
    if (isSlotIndex (slot))
        slots[(size_t) slot].loadingElement.reset();
    if (isSlotIndex (slot) && slots[(size_t) slot].isMissing())
    {
        forgetMissing (slot);
        engine->announceEdit();
    }
    removeSlotPlugin (slot, false);
}

void RackChannel::forgetMissing (int slot)
{
    auto& record = slots[(size_t) slot];
    record.missingElement.reset();
    record.missingName.clear();
    record.missingReason.clear();
    record.heldForConfigMode = false;
    record.heldAfterFault = false;
}

void RackChannel::keepMissing (int slot, std::shared_ptr<const juce::XmlElement> element, const juce::String& name,
                               const juce::String& reason)
{
    // A slot that holds a plug-in keeps it: only an empty one remembers.
    if (! isSlotIndex (slot) || element == nullptr || getSlotNode (slot) != nullptr)
        return;
    auto& record = slots[(size_t) slot];
    record.missingElement = std::move (element);
    record.missingName = name;
    record.missingReason = reason;
    engine->announceEdit();
    record.heldForConfigMode = isLiveModeRefusal (reason);
    if (record.heldForConfigMode)
        engine->noteHeldForConfigMode (getDisplayName(), name);
}

void RackChannel::retryMissingSlots (bool onlyThoseHeldForConfigMode)
{
    // A plug-in that comes back, or stays missing, is the stored slot as it
    // was: no edit.
    const EditAnnouncer::ScopedRestore restoring (*engine);
    for (int s = 0; s < numSlots; ++s)
    {
        const auto& record = slots[(size_t) s];
        if (! record.isMissing() || getSlotNode (s) != nullptr || record.heldAfterFault
            || (onlyThoseHeldForConfigMode && ! record.heldForConfigMode))
            continue;
        const auto element = makeMissingSlotElement (s);
        juce::PluginDescription description;
        juce::String problem, error;
        if (RackStateXml::readDescription (*element, description, problem) && isStoredPluginLoadable (description, error))
            restoreStoredSlot (s, *element, StoredLoad::restore, nullptr, {});
    }
}

bool RackChannel::retryHeldSlot (int slot, juce::String& error)
{
    if (! isSlotIndex (slot) || ! slots[(size_t) slot].isMissing() || getSlotNode (slot) != nullptr)
    {
        error = "The slot holds no plugin to try again.";
        return false;
    }

    const auto element = makeMissingSlotElement (slot);
    juce::PluginDescription description;
    if (! RackStateXml::readDescription (*element, description, error) || ! isStoredPluginLoadable (description, error))
        return false;

    // The plug-in comes back as stored, or the slot stays as it is: no edit.
    const EditAnnouncer::ScopedRestore restoring (*engine);
    SlotRestoreReport report;
    if (restoreStoredSlot (slot, *element, StoredLoad::restore, &report, {}))
        return true;
    error = report.failures.empty() ? juce::String ("The plugin could not be loaded.") : report.failures.front().error;
    return false;
}

void RackChannel::holdAfterFault (int slot, std::shared_ptr<const juce::XmlElement> element, const juce::String& name,
                                  const juce::String& reason)
{
    keepMissing (slot, std::move (element), name, reason);
    auto& record = slots[(size_t) slot];
    if (! record.isMissing())
        return;
    record.heldAfterFault = true;
    log ("RackChannel: slot " + juce::String (slot + 1) + " of channel '" + safe (getDisplayName()) + "' - '"
         + safe (name) + "' held out of the slot: " + reason);
    if (engine->onPluginHeldAfterFault)
        engine->onPluginHeldAfterFault (*this, slot);
}

// The stored element of a missing plug-in, written back as it was read so
// that the plug-in and its state come back once its file does; only its
// place and its route are the slot's own now, since the channels may have
// been renumbered meanwhile.
std::unique_ptr<juce::XmlElement> RackChannel::makeMissingSlotElement (int slot) const
{
    return placeStoredElement (slot, *slots[(size_t) slot].missingElement);
}

std::unique_ptr<juce::XmlElement> RackChannel::placeStoredElement (int slot, const juce::XmlElement& stored) const
{
    const auto& record = slots[(size_t) slot];
    auto kept = std::make_unique<juce::XmlElement> (stored);
    kept->setAttribute ("index", slot);
    if (record.scSource >= 0)
    {
        kept->setAttribute ("scSource", record.scSource);
        kept->setAttribute ("scTap", RackStateXml::tapName (record.scTap));
    }
    else
    {
        kept->removeAttribute ("scSource");
        kept->removeAttribute ("scTap");
    }
    return kept;
}

void RackChannel::quarantineSlot (int slot)
{
    removeSlotPlugin (slot, true);
}

void RackChannel::removeSlotPlugin (int slot, bool leaveAlive)
{
    if (! isSlotIndex (slot) || graph == nullptr || graph->getSlotNode (slot) == nullptr)
        return;

    // The editor windows go first, outside the engine lock; a quarantined
    // plug-in's editor is only hidden (see RackEngine::onPluginNodeRemoved).
    if (const auto nodeId = slots[(size_t) slot].nodeId; nodeId != 0 && engine->onPluginNodeRemoved)
        engine->onPluginNodeRemoved (juce::AudioProcessorGraph::NodeID { nodeId }, leaveAlive);

    // The hook may have changed the slot (views call back into the channel).
    if (graph->getSlotNode (slot) == nullptr)
        return;

    juce::String latencyLine;
    juce::AudioProcessorGraph::Node::Ptr removed; // dropped once the locks are released
    {
        const EngineEditLock sl (*engine, "Channel '" + getDisplayName() + "', slot " + juce::String (slot + 1)
                                              + ": removing '" + slots[(size_t) slot].description.name + "'");
        if (! sl.isHeld())
        {
            // A plug-in whose code faulted must still leave the audio path:
            // it is kept off the block road, unless the stuck block is its own.
            if (leaveAlive)
                (void) graph->holdSlotOffBlockRoadWithin (slot, stuckBlockPatienceMs);
            return;
        }
        auto& record = slots[(size_t) slot];

        if (isLive())
            latencyLine = keepLatencyForRemoval (slot);

        removed = graph->clearSlot (slot);
        record.nodeId = 0;
        record.bypassed = false;
        record.description = juce::PluginDescription();
        record.lastStoredElement.reset();
        updateMidiInputFlag();
    }

    if (removed != nullptr && removed->getProcessor() != nullptr)
        engine->editWatch.unwatch (*removed->getProcessor());
    slots[(size_t) slot].pendingChanges.reset();

    // A plug-in that faulted is never destroyed (see InstancePreparation): its node
    // keeps one reference for good.
    if (leaveAlive && removed != nullptr)
        removed->incReferenceCount();

    // Written once the audio thread may run again.
    if (latencyLine.isNotEmpty())
        log (latencyLine);

    // A plug-in taken off the audio path after a fault was not removed by
    // the user: the session's stored slot is not to be written over for it.
    if (leaveAlive)
        engine->announceChange();
    else
        engine->announceEdit();
}

juce::String RackChannel::keepLatencyForRemoval (int slot)
{
    const int removed = reportedLatencyOf (slot);
    const int cached = catalogueLatencyOf (slots[(size_t) slot].description);
    const int others = juce::jmax (0, sumOfReportedLatencies() - removed);
    const int total = juce::jmax (removed, cached < 1 ? 0 : cached) + others;
    const int reserve = juce::jmax (graph->latencyReserve, total);
    graph->setLatencyReserve (reserve);

    return "[Latency] slot " + juce::String (slot + 1) + " quitado en Live - live=" + juce::String (removed)
           + " cached=" + juce::String (cached) + " -> reserva canal=" + juce::String (reserve);
}

bool RackChannel::moveSlot (int from, int to)
{
    if (graph == nullptr || ! isSlotIndex (from) || ! isSlotIndex (to))
        return false;
    if (from == to)
        return true;

    auto& a = slots[(size_t) from];
    auto& b = slots[(size_t) to];

    // Routes belong to slot positions; moving a routed slot would silently
    // rewire a sidechain.
    if (a.scSource >= 0 || b.scSource >= 0)
        return false;

    const EngineEditLock sl (*engine, "Channel '" + getDisplayName() + "': moving slot " + juce::String (from + 1)
                                          + " to slot " + juce::String (to + 1));
    if (! sl.isHeld())
        return false;
    graph->swapSlots (from, to);
    a.nodeId = graph->slotNodeIds[(size_t) from].uid;
    b.nodeId = graph->slotNodeIds[(size_t) to].uid;
    std::swap (a.bypassed, b.bypassed);
    std::swap (a.description, b.description);
    std::swap (a.scSource, b.scSource);
    std::swap (a.scTap, b.scTap);
    std::swap (a.missingElement, b.missingElement);
    std::swap (a.missingName, b.missingName);
    std::swap (a.missingReason, b.missingReason);
    std::swap (a.heldForConfigMode, b.heldForConfigMode);
    std::swap (a.heldAfterFault, b.heldAfterFault);
    std::swap (a.lastStoredElement, b.lastStoredElement);
    std::swap (a.loadingElement, b.loadingElement);
    std::swap (a.pendingChanges, b.pendingChanges);
    updateMidiInputFlag();
    engine->announceEdit();
    return true;
}

void RackChannel::updateMidiInputFlag()
{
    bool anyAcceptsMidi = false;
    for (int s = 0; s < numSlots && ! anyAcceptsMidi; ++s)
        if (auto node = getSlotNode (s))
            if (auto* processor = node->getProcessor())
                anyAcceptsMidi = processor->acceptsMidi();
    hasMidiPlugin = anyAcceptsMidi;
}

void RackChannel::applyEffectiveBypass (int slot)
{
    auto node = getSlotNode (slot);
    if (node == nullptr || node->getProcessor() == nullptr)
        return;

    const bool bypassed = slots[(size_t) slot].bypassed || channelBypassed.load();
    if (auto* parameter = node->getProcessor()->getBypassParameter())
        parameter->setValueNotifyingHost (bypassed ? 1.0f : 0.0f);
    node->setBypassed (bypassed);
}

void RackChannel::setChannelBypassed (bool shouldBeBypassed)
{
    if (channelBypassed.exchange (shouldBeBypassed) == shouldBeBypassed)
        return;

    for (int s = 0; s < numSlots; ++s)
        applyEffectiveBypass (s);
    engine->announceEdit();
}

void RackChannel::setSlotBypassed (int slot, bool shouldBeBypassed)
{
    if (! isSlotIndex (slot))
        return;
    slots[(size_t) slot].bypassed = shouldBeBypassed;
    applySlotBypass (slot);
}

void RackChannel::applySlotBypass (int slot)
{
    if (! isSlotIndex (slot))
        return;
    applyEffectiveBypass (slot);
    engine->announceEdit();
}

void RackChannel::setMuted (bool shouldBeMuted)
{
    const bool changed = muted != shouldBeMuted;
    muted = shouldBeMuted;
    if (graph != nullptr)
        if (auto* mute = graph->getMuteProcessor())
            mute->muted = shouldBeMuted && engine->muteEnabled.load();
    if (changed)
        engine->announceEdit();
}

int RackChannel::getChannelIndex() const
{
    for (size_t i = 0; i < engine->channels.size(); ++i)
        if (engine->channels[i].get() == this)
            return (int) i;
    return -1;
}

juce::String RackChannel::setSidechainSource (int slot, SidechainRoute route)
{
    if (! isSlotIndex (slot))
        return "Invalid slot index";

    const int channelCount = (int) engine->channels.size();
    if (route.sourceChannel < 0 || route.sourceChannel >= channelCount)
        route = SidechainRoute {};

    if (auto refusal = getRouteRefusal (route); refusal.isNotEmpty())
        return refusal;

    const SidechainRoute before { slots[(size_t) slot].scSource, slots[(size_t) slot].scTap };
    {
        const EngineEditLock sl (*engine, routeChangeText (slot));
        if (! sl.isHeld())
            return "A plugin has not returned from its audio processing: the route was not changed.";
        auto& record = slots[(size_t) slot];
        record.scSource = route.sourceChannel;
        record.scTap = route.sourceChannel >= 0 && route.tap == tapInput ? tapInput : tapOutput;
        validateSidechainRoute (slot);
        engine->updateOutputTapInUse();
    }
    announceRouteChange (slot, before);
    return {};
}

juce::String RackChannel::getRouteRefusal (SidechainRoute route) const
{
    if (route.sourceChannel < 0)
        return {};

    const int ownIndex = getChannelIndex();
    if (route.sourceChannel == ownIndex)
        return "Cannot sidechain a channel from itself";

    // Output taps read the previous block, so a loop would not hang the
    // audio, but it would feed a channel's output back into itself.
    if (route.tap == tapOutput && ownIndex >= 0 && engine->wouldCreateFeedbackLoop (ownIndex, route.sourceChannel))
        return "This routing would create a feedback loop between channels";
    return {};
}

bool RackChannel::validateSidechainRoute (int slot)
{
    if (! isSlotIndex (slot))
        return true;

    auto& record = slots[(size_t) slot];
    if (record.scSource >= 0 && record.scSource >= (int) engine->channels.size())
    {
        juce::Logger::writeToLog ("RackChannel: dropping sidechain route on slot " + juce::String (slot + 1)
                                  + " - source channel " + juce::String (record.scSource + 1)
                                  + " does not exist.");
        record.scSource = -1;
        record.scTap = tapOutput;
    }
    return true;
}

//==============================================================================
// Latency and Live Mode.

bool RackChannel::isLive() const
{
    return engine->performanceMode != nullptr && engine->performanceMode->isLive();
}

int RackChannel::catalogueLatencyOf (const juce::PluginDescription& description) const
{
    return engine->scanManager != nullptr ? engine->scanManager->getLatencySamples (description) : -1;
}

int RackChannel::reportedLatencyOf (int slot) const
{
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
            if (engine->scanManager == nullptr || latency < 0)
                return "unknown";
            incoming += latency;
        }
        if (isSlotIndex (change.slot) && graph->getSlotNode (change.slot) != nullptr)
            available += juce::jmax (reportedLatencyOf (change.slot),
                                     catalogueLatencyOf (slots[(size_t) change.slot].description));
    }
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
    return incoming > graph->paddingDelay + reportedLatencyOf (slot) ? liveRefusalAddsLatency : "";
}

bool RackChannel::hasOnlyZeroLatencyPlugins() const
{
    if (graph == nullptr)
        return true;

    for (int s = 0; s < numSlots; ++s)
        if (graph->getSlotNode (s) != nullptr
            && juce::jmax (reportedLatencyOf (s), catalogueLatencyOf (slots[(size_t) s].description)) > 0)
            return false;
    return true;
}

//==============================================================================
// Loading a plug-in into a slot.

void RackChannel::LoadRequest::report (const juce::String& text) const
{
    if (onDone)
        onDone (text);
}

void RackChannel::LoadRequest::endPendingLoad() const
{
    if (auto* owner = engine.get())
        owner->pendingLoadCount.fetch_sub (1);
}

void RackChannel::LoadRequest::startInstanceCreation() const
{
    auto* target = channel.get();
    if (target == nullptr)
    {
        endPendingLoad();
        return;
    }

    // A posted message of our own instead of the framework's asynchronous
    // creation, which would run the plug-in's constructor (and the state call
    // the VST3 host makes while creating) outside the crash guard.
    const bool posted = juce::MessageManager::callAsync ([request = *this]
    {
        auto* stillThere = request.channel.get();
        if (stillThere == nullptr)
        {
            request.endPendingLoad();
            return;
        }

        auto* owner = stillThere->engine;
        auto created = GuardedInstanceCreation::create (*owner->formatManager, request.description,
                                                        owner->sampleRate, owner->blockSize);
        onPluginInstanceReady (request, std::move (created.instance), created.error);
    });
    if (! posted)
        endPendingLoad();
}

void RackChannel::loadPluginIntoSlot (int slot, const juce::PluginDescription& requested, LoadCallback onDone,
                                      bool applyUserDefault)
{
    startLoad (slot, requested, std::move (onDone), applyUserDefault, 0);
}

void RackChannel::startLoad (int slot, const juce::PluginDescription& requested, LoadCallback onDone,
                             bool applyUserDefault, juce::uint32 replacesNode, const juce::MemoryBlock& storedState,
                             const char* storedStateContext)
{
    if (! isSlotIndex (slot))
    {
        postOutcome (onDone, "Invalid slot index");
        return;
    }

    auto description = requested;
    juce::String refusal;
    if (! findLoadableDescription (description, refusal))
    {
        postOutcome (onDone, refusal);
        return;
    }

    auto* catalogue = engine->scanManager;
    if (catalogue != nullptr && catalogue->isUserBlacklisted (description))
    {
        const auto reason = catalogue->getUserBlacklistReason (description);
        log ("RackChannel: rechazo de carga - '" + safe (description.name)
             + juce::String::fromUTF8 ("' est\xc3\xa1 en user blacklist")
             + (reason.isNotEmpty() ? juce::String::fromUTF8 (" (raz\xc3\xb3n: ") + safe (reason) + ")" : juce::String()));
        postOutcome (onDone, juce::String ("This plugin is on the Blacklist (Settings -> Plugins).")
                                 + (reason.isNotEmpty() ? "\nReason: " + reason : juce::String()));
        return;
    }

    // The framework's loader would only say it found no format for it.
    if (isMissing (description.fileOrIdentifier))
    {
        log ("RackChannel: '" + safe (description.name) + "' not loaded - its file " + safe (description.fileOrIdentifier)
             + " is missing");
        postOutcome (onDone, "Its file is missing: " + description.fileOrIdentifier);
        return;
    }

    if (const auto refusal = liveRefusalOfRequest (slot, description); refusal.isNotEmpty())
    {
        logLiveRefusal (description.name, slot, getDisplayName(), refusal);
        postOutcome (onDone, refusal);
        return;
    }

    engine->pendingLoadCount.fetch_add (1);

    LoadRequest request;
    request.channel = this;
    request.slot = slot;
    request.onDone = std::move (onDone);
    request.applyUserDefault = applyUserDefault;
    request.description = description;
    request.engine = engine;
    request.restoring = engine->isRestoring();
    request.replacesNode = replacesNode;
    request.storedState = storedState;
    request.storedStateContext = storedStateContext;

    if (catalogue == nullptr)
    {
        request.startInstanceCreation();
        return;
    }

    catalogue->requestPreflight (description, [request] (bool ok, const juce::String& error)
    {
        onPreflightResult (request, ok, error);
    });
}

// A description from a session, preset, snapshot or slot copy names a file
// that would run inside this process: only what the catalogue knows (as the
// catalogue knows it) or what lies in a VST3 search folder may load.
bool RackChannel::findLoadableDescription (juce::PluginDescription& description, juce::String& error) const
{
    auto* catalogue = engine->scanManager;
    if (catalogue != nullptr)
    {
        if (auto known = catalogue->getKnownPluginList().getTypeForIdentifierString (description.createIdentifierString()))
        {
            description = *known;
            return true;
        }
    }

    const auto folders = catalogue != nullptr ? catalogue->getSearchPaths() : PluginScanManager::getDefaultSearchPaths();
    if (liesInsideFolders (description.fileOrIdentifier, folders))
        return true;

    log ("RackChannel: refusing to load '" + safe (description.name) + "' - its file " + safe (description.fileOrIdentifier)
         + " is neither in the plugin catalogue nor inside a VST3 search folder");
    error = "Its file is neither in the plugin catalogue nor inside a VST3 search folder: " + description.fileOrIdentifier;
    return false;
}

void RackChannel::onPreflightResult (const LoadRequest& request, bool ok, const juce::String& error)
{
    if (ok)
    {
        request.startInstanceCreation();
        return;
    }

    request.endPendingLoad();
    if (request.channel.get() != nullptr)
        request.report ("Plugin failed pre-flight validation (subprocess crashed) - not loaded.\n" + error);
}

void RackChannel::onPluginInstanceReady (const LoadRequest& request, std::unique_ptr<juce::AudioPluginInstance> instance,
                                         const juce::String& error)
{
    struct PendingLoadEnd
    {
        const LoadRequest& request;
        ~PendingLoadEnd() { request.endPendingLoad(); }
    } pendingLoadEnd { request };

    // A removed channel hears nothing more of its loads; its healthy
    // instance goes with this function.
    auto* target = request.channel.get();
    if (target == nullptr)
        return;

    if (instance == nullptr)
    {
        request.report (error.isNotEmpty() ? error : juce::String ("Failed to instantiate plugin"));
        return;
    }

    target->prepareAndInsert (request, std::move (instance));
}

// Everything that may take long or crash happens here, on an instance that
// is not in the graph yet: until the insertion the slot keeps its previous
// content and keeps processing.
void RackChannel::prepareAndInsert (const LoadRequest& request, std::unique_ptr<juce::AudioPluginInstance> instance)
{
    std::optional<EditAnnouncer::ScopedRestore> restoring;
    if (request.restoring)
        restoring.emplace (*engine);

    const auto& description = request.description;
    const auto& name = description.name;

    // A reload is for the plug-in it was asked for, not for whatever came
    // into the slot since.
    if (request.replacesNode != 0 && slots[(size_t) request.slot].nodeId != request.replacesNode)
    {
        log ("RackChannel: slot " + juce::String (request.slot + 1) + " - '" + safe (name)
             + "' not reloaded: the slot holds another plugin since the reload was asked for.");
        request.report (reloadTargetGone);
        return;
    }

    const InstancePreparation preparation (*engine->formatManager, engine->sampleRate, engine->blockSize);

    if (! preparation.setUpBuses (instance, name, numChannels == 1))
    {
        request.report ("Plugin crashed during bus initialisation. Not loaded - your rack is unchanged.");
        return;
    }

    PluginUserDefaults::Entry userDefault;
    if (request.applyUserDefault && engine->userDefaults != nullptr && engine->userDefaults->hasDefault (description))
        userDefault = engine->userDefaults->loadDefault (description);

    if (userDefault.state.getSize() > 0 && ! preparation.applyUserDefault (instance, description, userDefault.state))
    {
        request.report ("Plugin crashed applying user defaults and could not be re-instantiated. Not loaded.");
        return;
    }

    // The state it will play with comes before it is prepared and weighed:
    // a plug-in whose latency follows its settings (look-ahead, linear
    // phase, oversampling) reports the latency of that state only then.
    if (request.storedState.getSize() > 0
        && ! preparation.applyStoredState (instance, name, request.storedState, request.storedStateContext))
    {
        request.report (faultedOnSettingsReason);
        return;
    }

    // Its own processing code runs on the audio path next, unguarded: a
    // plug-in that faults here does not go there.
    if (! preparation.warmUp (instance, name))
    {
        request.report ("Plugin crashed during warm-up. Not loaded - your rack is unchanged.");
        return;
    }

    if (auto* catalogue = engine->scanManager)
        catalogue->setLatencySamples (description, juce::jmax (0, instance->getLatencySamples()));

    // Live Mode may have begun since the request, or the channel changed
    // meanwhile: weighed again with what the instance reports.
    if (const auto refusal = liveRefusalOfReadyInstance (request.slot, *instance); refusal.isNotEmpty())
    {
        logLiveRefusal (name, request.slot, getDisplayName(), refusal);
        request.report (refusal);
        return;
    }

    if (! insertPluginInstance (request.slot, std::move (instance), description, timeBypassSamples (description))
        && engine->isRefusedBlockStillInside())
    {
        request.report ("The audio is stuck in a plugin. Not loaded - your rack is unchanged.");
        return;
    }

    if (userDefault.windowWidth > 0 && userDefault.windowHeight > 0)
    {
        if (auto node = getSlotNode (request.slot))
        {
            node->properties.set ("zqWindowW", userDefault.windowWidth);
            node->properties.set ("zqWindowH", userDefault.windowHeight);
        }
    }

    if (auto* catalogue = engine->scanManager)
        catalogue->markValidatedThisSession (description);

    // The plug-in brought modules of its own.
    Warmup::touchLoadedModules();
    raiseLockedWorkingSet();

    request.report ({});
}

int RackChannel::timeBypassSamples (const juce::PluginDescription& description) const
{
    auto* catalogue = engine->scanManager;
    if (catalogue == nullptr)
        return 0;

    const double seconds = catalogue->getTimeBypassSeconds (description);
    const double rate = engine->sampleRate;
    if (! (seconds > 0.0) || ! (rate > 0.0))
        return 0;
    return (int) juce::jmin ((double) INT_MAX, seconds * rate);
}

void RackChannel::reloadSlot (int slot, bool applyUserDefault, LoadCallback onDone)
{
    const auto description = getSlotDescription (slot);
    if (description.name.isEmpty())
    {
        if (onDone)
            onDone ("Slot is empty");
        return;
    }
    startLoad (slot, description, std::move (onDone), applyUserDefault, slots[(size_t) slot].nodeId);
}

juce::String RackChannel::copySlotsFrom (RackChannel& source, SlotRestoreReport* report, SlotOutcomeCallback onLoadFinished)
{
    if (&source == this)
        return {};

    // The copy replaces all five slots: the chain it leaves counts as a whole.
    std::vector<SlotChange> changes;
    for (int s = 0; s < numSlots; ++s)
    {
        SlotChange change { s, std::nullopt };
        if (source.getSlotNode (s) != nullptr)
            change.incoming = source.getSlotDescription (s);
        changes.push_back (change);
    }
    if (const auto refusal = liveRefusalFor (getLiveChangeLatencyWarning (changes)); refusal.isNotEmpty())
    {
        log ("[Latency] chain of channel '" + safe (source.getDisplayName()) + "' not copied onto channel '"
             + safe (getDisplayName()) + "' in Live Mode: " + refusal);
        return refusal;
    }

    for (int s = 0; s < numSlots; ++s)
    {
        if (source.getSlotNode (s) == nullptr)
        {
            unloadSlot (s);
            continue;
        }
        if (auto element = source.saveSlotToXml (s))
            restoreSlotFromXml (s, *element, report, onLoadFinished);
    }
    return {};
}

//==============================================================================
// Rack state XML: writing.

// The records are taken first, the plug-ins give their states after, and
// the states are encoded last: Base64 costs milliseconds per megabyte, and a
// channel of sample players or convolution reverbs holds megabytes. None of
// it takes the engine lock: a block stuck for good inside a plug-in's process
// call holds that lock for ever, and the save must still finish.
std::unique_ptr<juce::XmlElement> RackChannel::saveToXml (juce::StringArray* unsaved)
{
    auto element = std::make_unique<juce::XmlElement> (RackStateXml::channelTag);
    std::array<juce::XmlElement*, numSlots> slotElements {};
    element->setAttribute ("schemaVersion", RackStateXml::schemaVersion);
    element->setAttribute ("name", getDisplayName());
    element->setAttribute ("type", numChannels == 2 ? "stereo" : "mono");
    element->setAttribute ("firstInputCh", firstInputCh);
    element->setAttribute ("firstOutputCh", firstOutputCh);
    // The channel's own flags, not the ones Bypass All or Mute All force.
    element->setAttribute ("channelBypassed", engine->globalSwitches.getOwnBypass (*this) ? "1" : "0");
    element->setAttribute ("muted", engine->globalSwitches.getOwnMute (*this) ? "1" : "0");
    if (colourTag != 0)
        element->setAttribute ("colourTag", juce::String::toHexString (colourTag));

    for (int s = 0; s < numSlots; ++s)
    {
        slotElements[(size_t) s] = makeSlotElement (s).release();
        element->addChildElement (slotElements[(size_t) s]);
    }

    std::array<bool, numSlots> faulted {};
    for (int s = 0; s < numSlots; ++s)
        faulted[(size_t) s] = ! addPluginState (s, *slotElements[(size_t) s], "while saving rack", faultedInSaveLog);

    for (int s = 0; s < numSlots; ++s)
        if (faulted[(size_t) s])
            element->replaceChildElement (slotElements[(size_t) s],
                                          holdAfterSaveFault (s, *slotElements[(size_t) s], unsaved).release());
    return element;
}

std::unique_ptr<juce::XmlElement> RackChannel::saveSlotToXml (int slot)
{
    if (getSlotNode (slot) == nullptr)
        return nullptr;

    auto element = makeSlotElement (slot);
    if (! addPluginState (slot, *element, "while saving slot preset", faultedInSaveLog))
        return holdAfterSaveFault (slot, *element, nullptr);
    return element;
}

std::unique_ptr<juce::XmlElement> RackChannel::holdAfterSaveFault (int slot, const juce::XmlElement& written,
                                                                   juce::StringArray* unsaved)
{
    auto& record = slots[(size_t) slot];
    const auto name = record.description.name;
    // Settings never stored are in no file: the save that met the fault is
    // not made, so that nobody takes its file for one that holds them.
    const bool neverStored = record.lastStoredElement == nullptr;
    if (neverStored && unsaved != nullptr)
        unsaved->add ("'" + name + "' in slot " + juce::String (slot + 1) + " of channel " + getDisplayName());
    auto kept = neverStored ? std::make_shared<const juce::XmlElement> (written) : record.lastStoredElement;
    quarantineSlot (slot);
    holdAfterFault (slot, kept, name,
                    ! neverStored ? faultedInSaveReason
                                  : (unsaved != nullptr ? faultedInFirstSaveReason : faultedUnstoredReason));
    if (record.isMissing())
        return makeMissingSlotElement (slot);
    // Still in its slot: a block stuck inside the rack kept it from being
    // taken off. The file keeps what was last stored of it, not a slot
    // without its settings.
    return placeStoredElement (slot, *kept);
}

// The slot as its record and the graph have it, without the plug-in's
// state, which is read and added after. Read without the engine lock: the
// records, the graph's slot nodes and their properties are written on the
// message thread only, which is this one, and the block road only reads them.
std::unique_ptr<juce::XmlElement> RackChannel::makeSlotElement (int slot)
{
    const auto& record = slots[(size_t) slot];
    auto element = std::make_unique<juce::XmlElement> (RackStateXml::slotTag);
    element->setAttribute ("index", slot);
    element->setAttribute ("bypassed", record.bypassed ? "1" : "0");
    if (record.scSource >= 0)
    {
        element->setAttribute ("scSource", record.scSource);
        element->setAttribute ("scTap", RackStateXml::tapName (record.scTap));
    }

    if (record.loadingElement != nullptr)
        return placeStoredElement (slot, *record.loadingElement);
    auto node = getSlotNode (slot);
    if (node == nullptr && record.missingElement != nullptr)
        return makeMissingSlotElement (slot);
    if (node == nullptr)
        return element;

    for (const auto* key : RackStateXml::windowGeometryKeys)
        if (node->properties.contains (key))
            element->setAttribute (key, (int) node->properties[key]);

    if (auto description = record.description.createXml())
        element->addChildElement (description.release());
    return element;
}

// Without the engine lock. False when the plug-in faulted in its flush or
// in its state read: its element then has no state, and the caller
// quarantines it once it has written what it needs.
bool RackChannel::addPluginState (int slot, juce::XmlElement& slotElement, const char* savingWhat, const char* lossText)
{
    // On its way back: written as stored, whatever the slot holds meanwhile.
    if (slots[(size_t) slot].loadingElement != nullptr)
        return true;
    const auto read = readSlot (slot, savingWhat, lossText, true);
    const bool healthy = read.flushed && read.stateRead;
    if (healthy && read.state.getSize() > 0)
        slotElement.createNewChildElement (RackStateXml::stateTag)->addTextElement (RackStateXml::encodeState (read.state));
    // Strings are shared: the copy costs no second state.
    if (healthy && getSlotNode (slot) != nullptr)
        slots[(size_t) slot].lastStoredElement = std::make_shared<const juce::XmlElement> (slotElement);
    return healthy;
}

bool RackChannel::readPluginState (juce::AudioProcessor& processor, const char* savingWhat, const char* lossText,
                                   juce::MemoryBlock& state)
{
    const auto name = processor.getName();
    const bool read = SehGuard::runGuarded ([&] { processor.getStateInformation (state); },
                                            [&] (const juce::String& message)
    {
        log ("[Watchdog] getStateInformation() crashed for '" + safe (name) + "' " + savingWhat + ": "
             + safe (message) + " - " + lossText);
    });
    if (! read)
        state.reset();
    return read;
}

bool RackChannel::flushSlotParameters (int slot)
{
    if (readSlot (slot, "before reading its state", nullptr, false).flushed)
        return true;
    quarantineSlot (slot);
    return false;
}

bool RackChannel::isSlotEffectivelyBypassed (int slot) const
{
    return slots[(size_t) slot].bypassed || channelBypassed.load();
}

// No plug-in is called with the engine lock held while the audio plays: the
// audio callback must not wait for a plug-in's process call, nor for its
// state, on this thread.
RackChannel::SlotRead RackChannel::readSlot (int slot, const char* context, const char* lossText, bool readState)
{
    SlotRead read;
    auto node = getSlotNode (slot);
    auto* processor = node != nullptr ? node->getProcessor() : nullptr;
    if (processor == nullptr)
        return read;

    // A plug-in takes parameter changes in its process call, which a
    // bypassed slot never makes.
    const auto& record = slots[(size_t) slot];
    const bool changesWaiting = record.pendingChanges != nullptr && record.pendingChanges->take();
    if (isSlotEffectivelyBypassed (slot))
        return readOffBlockRoad (slot, *processor, changesWaiting, context, lossText, readState);

    const auto handOver = changesWaiting ? handChangesOverOnBlockRoad (slot, *processor, context) : HandOver::done;
    read.flushed = handOver != HandOver::faulted;
    if (handOver == HandOver::noBlockRuns)
        keepChangesWaiting (slot, context);
    // A plug-in that faulted stays off the block road until it is quarantined.
    if (read.flushed && readState)
        read.stateRead = readPluginState (*processor, context, lossText, read.state);
    // Its code just faulted: it is kept off the audio path until it is
    // quarantined, unless a block stuck inside it keeps it there anyway.
    if (! read.stateRead)
    {
        [[maybe_unused]] const bool heldOff = graph->holdSlotOffBlockRoadWithin (slot, stuckBlockPatienceMs);
    }
    return read;
}

// A bypassed slot is not on the block road anyway; the hold keeps it off
// even when its plug-in turns its own bypass off meanwhile. Some plug-ins
// take changes only from a call with samples: a slot with changes waiting
// gets one silent block of the prepared size, whose output nobody hears.
RackChannel::SlotRead RackChannel::readOffBlockRoad (int slot, juce::AudioProcessor& processor, bool changesWaiting,
                                                     const char* context, const char* lossText, bool readState)
{
    SlotRead read;
    // Bypassed while a block is stuck inside its process call: the plug-in
    // gets no second call beside that one, and its state is read as it gives
    // it, which a plug-in allows while it plays.
    if (! graph->holdSlotOffBlockRoadWithin (slot, stuckBlockPatienceMs))
    {
        if (changesWaiting)
            keepChangesWaiting (slot, context);
        read.flushed = true;
        if (readState)
            read.stateRead = readPluginState (processor, context, lossText, read.state);
        return read;
    }

    const PluginEditWatch::ScopedHostCall hostCall (engine->editWatch);
    read.flushed = callPluginFlush (processor, changesWaiting ? juce::jmax (1, processor.getBlockSize()) : 0, context);
    // A plug-in that faulted stays off the block road until it is quarantined.
    if (! read.flushed)
        return read;
    if (readState)
        read.stateRead = readPluginState (processor, context, lossText, read.state);
    if (read.stateRead)
        graph->releaseSlotToBlockRoad (slot);
    return read;
}

// A slot on the audio path takes its changes with its next block, and while
// the audio plays the block road hands them over: the second block that runs
// the plug-in from now began after they were made. A silent block here would
// be heard as a gap in the plug-in's own sound. With the audio stopped, a
// call of no samples (the VST3 way to flush parameters without audio) hands
// them over under the engine lock, which then holds no block back. A block
// stuck for good inside some plug-in's process call holds that lock for
// ever: it is waited for a tenth of a second at most.
RackChannel::HandOver RackChannel::handChangesOverOnBlockRoad (int slot, juce::AudioProcessor& processor,
                                                               const char* context)
{
    if (graph->waitForSlotBlocks (slot, 2))
        return HandOver::done;

    const platform::BoundedLock engineLock (engine->getCallbackLock(), stuckBlockPatienceMs);
    if (! engineLock.isHeld())
        return HandOver::noBlockRuns;

    const PluginEditWatch::ScopedHostCall hostCall (engine->editWatch);
    if (callPluginFlush (processor, 0, context))
        return HandOver::done;
    // Its process call is the audio path's own, where nothing is guarded:
    // one that just faulted is held off it until it is quarantined.
    graph->holdSlotOffBlockRoad (slot);
    return HandOver::faulted;
}

// The plug-in is healthy as far as anyone knows: the audio is what is stuck.
// Its changes reach it with the next block that runs it, or the next save.
void RackChannel::keepChangesWaiting (int slot, const char* context)
{
    const auto& record = slots[(size_t) slot];
    if (record.pendingChanges != nullptr)
        record.pendingChanges->keepWaiting();
    log ("[AUDIO] Channel '" + safe (getDisplayName()) + "', slot " + juce::String (slot + 1) + ": no audio block runs "
         + "to hand the parameter changes of '" + safe (record.description.name) + "' over " + context
         + " - they wait for the audio; its state is read as the plug-in gives it.");
}

bool RackChannel::callPluginFlush (juce::AudioProcessor& processor, int numSamples, const char* context)
{
    const int channels = juce::jmax (processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels());
    // Made outside the guard: a fault skips the destructors of what lives
    // inside it.
    juce::AudioBuffer<float> block (juce::jmax (1, channels), numSamples);
    block.clear();
    juce::MidiBuffer noMidi;
    const auto name = processor.getName();

    return SehGuard::runGuarded ([&] { processor.processBlock (block, noMidi); },
                                 [&] (const juce::String& message)
    {
        log ("[Watchdog] parameter flush crashed for '" + safe (name) + "' " + context + ": " + safe (message)
             + " - its state is not read; plugin removed from the slot.");
    });
}

//==============================================================================
// Rack state XML: reading.

void RackChannel::applyChannelAttributes (const juce::XmlElement& element)
{
    if (element.hasAttribute ("name"))
        setName (element.getStringAttribute ("name"));
    // Stored flags are the channel's own: under Bypass All or Mute All they
    // become the ones the switch gives back, and the channel stays silent.
    if (element.hasAttribute ("channelBypassed"))
        engine->globalSwitches.setOwnBypass (*this, RackStateXml::parseFlag (element.getStringAttribute ("channelBypassed")));
    if (element.hasAttribute ("muted"))
        engine->globalSwitches.setOwnMute (*this, RackStateXml::parseFlag (element.getStringAttribute ("muted")));
    setColourTag (element.hasAttribute ("colourTag")
                      ? (juce::uint32) element.getStringAttribute ("colourTag").getHexValue32()
                      : 0u);
}

// A route from a file or a copied slot, written as it stands (the engine
// skips a source that does not exist), unless the sidechain menu would
// refuse it; the block road reads the route fields, hence the lock.
void RackChannel::setRouteDirect (int slot, SidechainRoute route)
{
    if (const auto refusal = getRouteRefusal (route); refusal.isNotEmpty())
    {
        log ("RackChannel: slot " + juce::String (slot + 1) + " - sidechain from channel "
             + juce::String (route.sourceChannel + 1) + " dropped: " + refusal);
        route = SidechainRoute {};
    }

    const SidechainRoute before { slots[(size_t) slot].scSource, slots[(size_t) slot].scTap };
    const int source = juce::jmax (-1, route.sourceChannel);
    const int tap = source >= 0 && route.tap == tapInput ? tapInput : tapOutput;
    // A recall writes every slot's route: one that stays needs no lock.
    if (source == before.sourceChannel && tap == before.tap)
        return;
    {
        const EngineEditLock sl (*engine, routeChangeText (slot));
        if (! sl.isHeld())
            return;
        auto& record = slots[(size_t) slot];
        record.scSource = source;
        record.scTap = tap;
        engine->updateOutputTapInUse();
    }
    announceRouteChange (slot, before);
}

juce::String RackChannel::routeChangeText (int slot) const
{
    return "Channel '" + getDisplayName() + "', slot " + juce::String (slot + 1) + ": the sidechain route change";
}

void RackChannel::announceRouteChange (int slot, SidechainRoute before)
{
    const auto& record = slots[(size_t) slot];
    if (record.scSource != before.sourceChannel || record.scTap != before.tap)
        engine->announceEdit();
}

bool RackChannel::restoreFromXml (const juce::XmlElement& element, SlotRestoreReport* report,
                                  SlotOutcomeCallback onLoadFinished, LiveChain liveChain)
{
    if (! RackStateXml::hasTag (element, RackStateXml::channelTag))
        return false;

    RackStateXml::logDuplicateAttributes (element, "RackChannel: Channel element");
    if (RackStateXml::readWidth (element, "RackChannel::restoreFromXml") != numChannels)
    {
        log (juce::String ("RackChannel::restoreFromXml: type mismatch (channel is ")
             + (numChannels == 2 ? "stereo" : "mono") + ", preset is " + safe (element.getStringAttribute ("type")) + ")");
        return false;
    }

    if (liveChain == LiveChain::wholeChainMustFit && isLive())
    {
        if (const auto refusal = liveRefusalFor (getLiveChangeLatencyWarning (chainChangesFrom (element)));
            refusal.isNotEmpty())
        {
            log ("[Latency] chain not restored onto channel '" + safe (getDisplayName()) + "' in Live Mode: " + refusal);
            if (report != nullptr)
                report->liveRefusal = refusal;
            return false;
        }
    }

    applyChannelAttributes (element);

    for (int s = 0; s < numSlots; ++s)
        unloadSlot (s);

    std::array<bool, numSlots> seen {};
    for (auto* child : element.getChildIterator())
    {
        if (! RackStateXml::hasTag (*child, RackStateXml::slotTag))
            continue;

        const auto stored = StoredSlot::read (*child, -1);
        if (stored.index < 0)
            continue;

        // Each is applied in turn, as the elements come: the route of the
        // last one stands, and of several plug-ins the last to arrive stays.
        if (seen[(size_t) stored.index])
            EntryProblemLog::write ("RackChannel: slot " + juce::String (stored.index + 1)
                                    + " is listed more than once; each is applied in document order, the last one wins");
        seen[(size_t) stored.index] = true;

        if (stored.hasRoute)
            setRouteDirect (stored.index, stored.route);
        if (stored.pluginReadable)
            startStoredLoad (stored, "while restoring rack", StoredLoad::restore, {}, report, onLoadFinished);
        else if (stored.hasPlugin)
        {
            keepMissing (stored.index, stored.source, stored.pluginName, stored.problem);
            if (report != nullptr)
                report->failures.push_back (stored.failure (stored.problem));
        }
    }
    return true;
}

// The chain a Channel element would leave: every slot emptied, and filled
// where the element names a plug-in this rack would load.
std::vector<RackChannel::SlotChange> RackChannel::chainChangesFrom (const juce::XmlElement& element) const
{
    std::vector<SlotChange> changes;
    for (int s = 0; s < numSlots; ++s)
        changes.push_back ({ s, std::nullopt });

    for (auto* child : element.getChildIterator())
    {
        if (! RackStateXml::hasTag (*child, RackStateXml::slotTag))
            continue;
        auto stored = StoredSlot::read (*child, -1);
        juce::String problem;
        if (stored.index >= 0 && stored.pluginReadable && findLoadableDescription (stored.description, problem))
            changes[(size_t) stored.index].incoming = stored.description;
    }
    return changes;
}

bool RackChannel::restoreSlotFromXml (int slot, const juce::XmlElement& element, SlotRestoreReport* report,
                                      SlotOutcomeCallback onLoadFinished)
{
    return restoreStoredSlot (slot, element, StoredLoad::copy, report, std::move (onLoadFinished));
}

bool RackChannel::restoreStoredSlot (int slot, const juce::XmlElement& element, StoredLoad kind,
                                     SlotRestoreReport* report, SlotOutcomeCallback onLoadFinished)
{
    const auto refuse = [&] (const SlotOutcome& outcome)
    {
        if (report != nullptr)
            report->failures.push_back (outcome);
        return false;
    };

    if (! isSlotIndex (slot))
        return refuse ({ slot, {}, "Invalid slot index" });
    if (! RackStateXml::hasTag (element, RackStateXml::slotTag))
        return refuse ({ slot, {}, "not a Slot element" });

    auto stored = StoredSlot::read (element, slot);
    if (! stored.pluginReadable)
        return refuse (stored.failure (stored.hasPlugin ? stored.problem : juce::String ("no PLUGIN element")));

    // A drop or a copy that Live Mode refuses changes nothing, not even the
    // target's route.
    if (kind == StoredLoad::copy)
    {
        if (const auto refusal = liveRefusalOfRequest (slot, stored.description); refusal.isNotEmpty())
        {
            logLiveRefusal (stored.pluginName, slot, getDisplayName(), refusal);
            return refuse (stored.failure (refusal));
        }
    }

    // A copy may come from another rack: a source that is not a channel
    // here is no route.
    if (! stored.hasRoute || stored.route.sourceChannel >= (int) engine->channels.size())
        stored.route = SidechainRoute {};
    const SidechainRoute before { slots[(size_t) slot].scSource, slots[(size_t) slot].scTap };
    setRouteDirect (slot, stored.route);
    stored.route = { slots[(size_t) slot].scSource, slots[(size_t) slot].scTap }; // as it was let in

    startStoredLoad (stored, kind == StoredLoad::copy ? "while copying a slot" : "while restoring slot preset", kind,
                     before, report, std::move (onLoadFinished));
    return true;
}

bool RackChannel::applySnapshotXml (const juce::XmlElement& element, std::vector<int>* keptSlots)
{
    if (! RackStateXml::hasTag (element, RackStateXml::channelTag))
        return false;

    applyChannelAttributes (element);

    for (auto* child : element.getChildIterator())
    {
        if (! RackStateXml::hasTag (*child, RackStateXml::slotTag))
            continue;

        auto stored = StoredSlot::read (*child, -1);
        if (stored.index < 0)
            continue;
        if (! stored.hasRoute)
            stored.route = SidechainRoute {};

        const int index = stored.index;
        auto& record = slots[(size_t) index];

        if (! stored.hasPlugin)
        {
            unloadSlot (index);
            setRouteDirect (index, {});
            continue;
        }
        if (! stored.pluginReadable)
            continue;

        const bool samePlugin = record.description.name.isNotEmpty()
                                && record.description.createIdentifierString() == stored.description.createIdentifierString();
        if (! samePlugin)
        {
            setRouteDirect (index, stored.route);
            startStoredLoad (stored, "during snapshot recall (async load)", StoredLoad::recall, {});
            continue;
        }

        // The running instance stays: only its state, bypass and route change.
        const auto recalled = stored.state.getSize() > 0 ? applyRecalledState (index, stored.state)
                                                         : RecalledState::taken;
        if (recalled == RecalledState::faulted)
        {
            setRouteDirect (index, stored.route);
            holdAfterFault (index, stored.source, stored.pluginName, faultedOnSettingsReason);
            continue;
        }
        if (recalled == RecalledState::taken)
            record.lastStoredElement = stored.source;
        else if (keptSlots != nullptr)
            keptSlots->push_back (index);
        record.bypassed = stored.bypassed;
        applySlotBypass (index);
        if (record.scSource != stored.route.sourceChannel || (stored.route.sourceChannel >= 0 && record.scTap != stored.route.tap))
        {
            setRouteDirect (index, stored.route);
            setSidechainSource (index, stored.route);
        }
    }
    return true;
}

// What a state does to a plug-in's latency shows only once the plug-in has
// it (a look-ahead, a linear-phase mode, oversampling). In Live Mode the
// state it plays is read first and given back when the recalled one would
// delay the channel by more than it does now; the blocks that ran between
// the two calls had the recalled state, as with any state a plug-in takes
// while it plays.
RackChannel::RecalledState RackChannel::applyRecalledState (int slot, const juce::MemoryBlock& state)
{
    constexpr const char* context = "during snapshot recall (fast path)";
    if (! isLive() || graph == nullptr)
        return applyStoredState (slot, state, context) ? RecalledState::taken : RecalledState::faulted;

    auto node = getSlotNode (slot);
    auto* processor = node != nullptr ? node->getProcessor() : nullptr;
    if (processor == nullptr)
        return RecalledState::taken;

    const int latencyBefore = PluginLatency::refresh (*processor);
    const int totalBefore = sumOfReportedLatencies() + graph->paddingDelay;
    const auto playing = readSlot (slot, "before a snapshot recall in Live Mode",
                                   "the snapshot's settings are taken without a way back.", true);
    if (! playing.flushed)
    {
        quarantineSlot (slot);
        return RecalledState::faulted;
    }
    if (! applyStoredState (slot, state, context))
        return RecalledState::faulted;

    // A state with less latency is padded up to what the channel had when
    // the engine lock lets that be done; the channel is never made later.
    const int latencyAfter = PluginLatency::refresh (*processor);
    if (latencyAfter == latencyBefore || keepChannelLatency (slot, totalBefore) || latencyAfter < latencyBefore)
        return RecalledState::taken;

    const auto name = slots[(size_t) slot].description.name;
    if (playing.state.getSize() == 0)
    {
        log ("[Latency] Channel '" + safe (getDisplayName()) + "', slot " + juce::String (slot + 1) + ": '" + safe (name)
             + "' took a snapshot's settings in Live Mode that changed its latency from " + juce::String (latencyBefore)
             + " to " + juce::String (latencyAfter) + " samples, and gave no settings of its own to go back to.");
        return RecalledState::taken;
    }
    if (! applyStoredState (slot, playing.state, "giving back its settings in Live Mode"))
        return RecalledState::faulted;
    PluginLatency::refresh (*processor);
    log ("[Latency] Channel '" + safe (getDisplayName()) + "', slot " + juce::String (slot + 1) + ": '" + safe (name)
         + "' keeps the settings it plays in Live Mode: the snapshot's would change its latency from "
         + juce::String (latencyBefore) + " to " + juce::String (latencyAfter) + " samples, raising the channel's above "
         + juce::String (totalBefore) + ".");
    return RecalledState::keptForLatency;
}

bool RackChannel::keepChannelLatency (int slot, int totalBefore)
{
    if (sumOfReportedLatencies() > totalBefore)
        return false;

    const EngineEditLock sl (*engine, "Channel '" + getDisplayName() + "', slot " + juce::String (slot + 1)
                                          + ": padding for the latency of a recalled state");
    if (! sl.isHeld())
        return false;
    graph->setLatencyReserve (juce::jmax (graph->latencyReserve, totalBefore));
    return true;
}

// The plug-in comes back through the load road with its stored state, which
// it gets before it is weighed and prepared; its bypass (and, for a
// snapshot, its route) is applied when it arrives. A load that
// fails leaves the slot as it is, with a log line, and its caller hears why;
// a stored slot is kept as a missing plug-in then, a copy is not. One that
// faults on its stored state is held in the slot with it, copy or not. The
// end of a load asked while the rack put a stored state back is no edit
// either.
void RackChannel::startStoredLoad (const StoredSlot& stored, const char* restoringWhat, StoredLoad kind,
                                   SidechainRoute routeBefore, SlotRestoreReport* report,
                                   SlotOutcomeCallback onLoadFinished)
{
    if (report != nullptr)
        report->loadingSlots.push_back (stored.index);

    const juce::WeakReference<RackChannel> self (this);
    auto completion = [self, index = stored.index, name = stored.pluginName,
                       hasState = stored.state.getSize() > 0, windowGeometry = stored.windowGeometry,
                       bypassed = stored.bypassed, route = stored.route, restoringWhat, kind, routeBefore,
                       source = stored.source, restoring = engine->isRestoring(),
                       onLoadFinished = std::move (onLoadFinished)] (const juce::String& error)
    {
        auto* channel = self.get();
        if (channel == nullptr)
            return;
        if (auto& loading = channel->slots[(size_t) index].loadingElement; loading == source)
            loading.reset();

        std::optional<EditAnnouncer::ScopedRestore> restore;
        if (restoring)
            restore.emplace (*channel->engine);

        // A plug-in that faulted on its settings never reached the audio
        // path, and the slot is its own from now on: what the slot held for
        // the load to replace goes, and the slot holds the plug-in back with
        // its settings, as stored, for the user to try again.
        if (error == faultedOnSettingsReason)
        {
            channel->removeSlotPlugin (index, false);
            channel->holdAfterFault (index, source, name, faultedOnSettingsReason);
            if (onLoadFinished)
                onLoadFinished ({ index, name, faultedOnSettingsReason });
            return;
        }

        if (error.isNotEmpty())
        {
            log ("RackChannel: slot " + juce::String (index + 1) + " - '" + safe (name) + "' not loaded "
                 + restoringWhat + ": " + safe (error)
                 + (kind == StoredLoad::copy ? " - the slot stays as it was." : " - the slot stays empty."));
            if (kind == StoredLoad::copy)
                channel->undoCopiedRoute (index, route, routeBefore);
            else
                channel->keepMissing (index, source, name, error);
            if (onLoadFinished)
                onLoadFinished ({ index, name, error });
            return;
        }

        if (hasState)
            channel->acceptArrivedState (index);
        if (channel->getSlotNode (index) != nullptr)
            channel->slots[(size_t) index].lastStoredElement = source;
        if (auto node = channel->getSlotNode (index))
            for (const auto& geometry : windowGeometry)
                node->properties.set (geometry.name, geometry.value);
        if (bypassed || kind == StoredLoad::recall)
            channel->setSlotBypassed (index, bypassed);
        if (kind == StoredLoad::recall)
            channel->setSidechainSource (index, route);
        if (onLoadFinished)
            onLoadFinished ({ index, name, {} });
    };

    // A copy's original is still in the rack: the target stays as it was.
    if (kind != StoredLoad::copy && stored.source != nullptr)
        slots[(size_t) stored.index].loadingElement = stored.source;
    startLoad (stored.index, stored.description, std::move (completion), false, 0, stored.state, restoringWhat);
}

// A copy writes its route into the target at once; when its plug-in does not
// come, the target gets back the route it had, unless the route was changed
// again meanwhile.
void RackChannel::undoCopiedRoute (int slot, SidechainRoute copied, SidechainRoute before)
{
    const auto& record = slots[(size_t) slot];
    const bool stillCopied = record.scSource == juce::jmax (-1, copied.sourceChannel)
                             && (record.scSource < 0 || record.scTap == copied.tap);
    if (stillCopied && (record.scSource != before.sourceChannel || record.scTap != before.tap))
        setRouteDirect (slot, before);
}

void RackChannel::acceptArrivedState (int slot)
{
    auto node = getSlotNode (slot);
    if (auto* processor = node != nullptr ? node->getProcessor() : nullptr)
    {
        engine->editWatch.acceptCurrentState (*processor);
        engine->announceEdit();
    }
}

bool RackChannel::applyStoredState (int slot, const juce::MemoryBlock& state, const char* context)
{
    auto node = getSlotNode (slot);
    auto* processor = node != nullptr ? node->getProcessor() : nullptr;
    if (processor == nullptr)
        return true;

    const auto name = processor->getName();
    bool applied = false;
    {
        // A plug-in tells its host of the new state (as a program change),
        // now or later: the host gave it, the user did not edit it.
        const PluginEditWatch::ScopedHostCall hostCall (engine->editWatch);
        applied = SehGuard::runGuarded ([&] { processor->setStateInformation (state.getData(), (int) state.getSize()); },
                                        [&] (const juce::String& message)
        {
            log ("[Watchdog] setStateInformation() crashed for '" + safe (name) + "' " + context + ": " + safe (message)
                 + " - plugin removed from the slot; its stored settings are kept.");
        });
    }

    // The plug-in is already on the audio path, where nothing is guarded:
    // one whose code just faulted is taken off it.
    if (! applied)
    {
        quarantineSlot (slot);
        return false;
    }
    engine->editWatch.acceptCurrentState (*processor);
    engine->announceEdit();
    return true;
}
} // namespace zq
