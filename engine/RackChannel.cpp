#include "engine/RackChannel.h"

#include "engine/ChannelMuteProcessor.h"
#include "engine/PeakMeterProcessor.h"
#include "engine/PerformanceMode.h"
#include "engine/RackChannelShared.h"
#include "engine/RackEngine.h"
#include "engine/RackStateXml.h"
#include "scanning/PluginScanManager.h"

namespace zq
{
namespace
{
using RackChannelShared::isSlotIndex;
using RackChannelShared::log;
using RackChannelShared::safe;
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
    name = newName;
}

void RackChannel::setFirstInputChannel (int channel)
{
    channel = juce::jmax (-1, channel);
    if (channel == firstInputCh)
        return;

    const juce::ScopedLock sl (engine->getCallbackLock());
    firstInputCh = channel;
    if (graph != nullptr)
        if (auto* meter = graph->getInputMeter())
            meter->active = channel >= 0;
}

void RackChannel::setFirstOutputChannel (int channel)
{
    channel = juce::jmax (-1, channel);
    if (channel == firstOutputCh)
        return;

    const juce::ScopedLock sl (engine->getCallbackLock());
    firstOutputCh = channel;
    if (graph != nullptr)
        if (auto* meter = graph->getOutputMeter())
            meter->active = channel >= 0;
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
        const juce::ScopedLock sl (engine->getCallbackLock());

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
    forgetMissing (slot);

    // A plug-in that arrives in a bypassed channel is bypassed with it.
    if (channelBypassed.load())
        applySlotBypass (slot);

    return record.nodeId != 0;
}

void RackChannel::unloadSlot (int slot)
{
    if (isSlotIndex (slot))
        forgetMissing (slot);
    removeSlotPlugin (slot, false);
}

void RackChannel::forgetMissing (int slot)
{
    auto& record = slots[(size_t) slot];
    record.missingElement.reset();
    record.missingName.clear();
    record.missingReason.clear();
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
}

void RackChannel::retryMissingSlots()
{
    for (int s = 0; s < numSlots; ++s)
    {
        const auto element = slots[(size_t) s].missingElement;
        if (element == nullptr || getSlotNode (s) != nullptr)
            continue;
        juce::PluginDescription description;
        juce::String problem, error;
        if (RackStateXml::readDescription (*element, description, problem) && isStoredPluginLoadable (description, error))
            restoreSlotFromXml (s, *element);
    }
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
        const juce::ScopedLock sl (engine->getCallbackLock());
        auto& record = slots[(size_t) slot];

        if (isLive())
            latencyLine = keepLatencyForRemoval (slot);

        removed = graph->clearSlot (slot);
        record.nodeId = 0;
        record.bypassed = false;
        record.description = juce::PluginDescription();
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

    const juce::ScopedLock sl (engine->getCallbackLock());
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
    std::swap (a.pendingChanges, b.pendingChanges);
    updateMidiInputFlag();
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
}

void RackChannel::applySlotBypass (int slot)
{
    if (isSlotIndex (slot))
        applyEffectiveBypass (slot);
}

void RackChannel::setMuted (bool shouldBeMuted)
{
    muted = shouldBeMuted;
    if (graph != nullptr)
        if (auto* mute = graph->getMuteProcessor())
            mute->muted = shouldBeMuted && engine->muteEnabled.load();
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

    const juce::ScopedLock sl (engine->getCallbackLock());
    auto& record = slots[(size_t) slot];
    record.scSource = route.sourceChannel;
    record.scTap = route.sourceChannel >= 0 && route.tap == tapInput ? tapInput : tapOutput;
    validateSidechainRoute (slot);
    engine->updateOutputTapInUse();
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
} // namespace zq
