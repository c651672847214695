#include "engine/RackChannel.h"

#include "engine/RackChannelShared.h"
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
using rackChannelShared::safe;
using rackChannelShared::isMissing;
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
} // namespace zq
