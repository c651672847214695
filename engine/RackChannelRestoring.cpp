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
using rackChannelShared::logLiveRefusal;
} // namespace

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
