#include "engine/RackChannel.h"

#include "engine/RackChannelShared.h"
#include "engine/RackEngine.h"
#include "engine/RackStateXml.h"
#include "engine/SehGuard.h"
#include "engine/StoredSlot.h"

namespace zq
{
namespace
{
using RackChannelShared::isSlotIndex;
using RackChannelShared::log;
using RackChannelShared::safe;

bool isMissing (const juce::String& pluginFile)
{
    return juce::File::isAbsolutePath (pluginFile) && ! juce::File (pluginFile).exists();
}
} // namespace

//==============================================================================
// Rack state XML: writing.

std::unique_ptr<juce::XmlElement> RackChannel::saveToXml()
{
    const juce::ScopedLock sl (engine->getCallbackLock());

    auto element = std::make_unique<juce::XmlElement> (RackStateXml::channelTag);
    element->setAttribute ("schemaVersion", RackStateXml::schemaVersion);
    element->setAttribute ("name", getDisplayName());
    element->setAttribute ("type", numChannels == 2 ? "stereo" : "mono");
    element->setAttribute ("firstInputCh", firstInputCh);
    element->setAttribute ("firstOutputCh", firstOutputCh);
    element->setAttribute ("channelBypassed", channelBypassed.load() ? "1" : "0");
    element->setAttribute ("muted", muted ? "1" : "0");
    if (colourTag != 0)
        element->setAttribute ("colourTag", juce::String::toHexString (colourTag));

    for (int s = 0; s < numSlots; ++s)
        element->addChildElement (makeSlotElement (s, "while saving rack", "slot state will be empty in the saved file.")
                                      .release());
    return element;
}

std::unique_ptr<juce::XmlElement> RackChannel::saveSlotToXml (int slot)
{
    if (getSlotNode (slot) == nullptr)
        return nullptr;

    const juce::ScopedLock sl (engine->getCallbackLock());
    return makeSlotElement (slot, "while saving slot preset", "preset will be empty.");
}

// The caller holds the engine lock.
std::unique_ptr<juce::XmlElement> RackChannel::makeSlotElement (int slot, const char* savingWhat, const char* lossText)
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

    auto node = getSlotNode (slot);
    if (node == nullptr && record.missingElement != nullptr)
    {
        // Written back as it was read, so the plug-in and its state come
        // back once its file does.
        auto kept = std::make_unique<juce::XmlElement> (*record.missingElement);
        kept->setAttribute ("index", slot);
        return kept;
    }
    if (node == nullptr)
        return element;

    for (const auto* key : RackStateXml::windowGeometryKeys)
        if (node->properties.contains (key))
            element->setAttribute (key, (int) node->properties[key]);

    if (auto description = record.description.createXml())
        element->addChildElement (description.release());

    if (auto* processor = node->getProcessor(); processor != nullptr && flushParametersLocked (slot, savingWhat))
    {
        const auto name = processor->getName();
        juce::MemoryBlock state;
        const bool read = SehGuard::runGuarded ([&] { processor->getStateInformation (state); },
                                                [&] (const juce::String& message)
        {
            log ("[Watchdog] getStateInformation() crashed for '" + safe (name) + "' " + savingWhat + ": "
                 + safe (message) + " - " + lossText);
        });
        if (read && state.getSize() > 0)
            element->createNewChildElement (RackStateXml::stateTag)->addTextElement (RackStateXml::encodeState (state));
    }
    return element;
}

bool RackChannel::flushSlotParameters (int slot)
{
    if (getSlotNode (slot) == nullptr)
        return true;

    const juce::ScopedLock sl (engine->getCallbackLock());
    return flushParametersLocked (slot, "before reading its state");
}

// The caller holds the engine lock: the audio thread is not inside the
// plug-in, and will not enter it, until the flush is over.
bool RackChannel::flushParametersLocked (int slot, const char* context)
{
    auto node = getSlotNode (slot);
    auto* processor = node != nullptr ? node->getProcessor() : nullptr;
    if (processor == nullptr)
        return true;

    // A slot on the audio path takes its changes with its next block; a
    // silent block there would be heard as a gap in the plug-in's own sound.
    const auto& record = slots[(size_t) slot];
    const bool changesWaiting = record.pendingChanges != nullptr && record.pendingChanges->take();
    const bool silentBlock = changesWaiting && (record.bypassed || channelBypassed.load());

    const int channels = juce::jmax (processor->getTotalNumInputChannels(), processor->getTotalNumOutputChannels());
    // Made outside the guard: a fault skips the destructors of what lives
    // inside it.
    juce::AudioBuffer<float> block (juce::jmax (1, channels), silentBlock ? juce::jmax (1, processor->getBlockSize()) : 0);
    block.clear();
    juce::MidiBuffer noMidi;
    const auto name = processor->getName();

    const bool flushed = SehGuard::runGuarded ([&] { processor->processBlock (block, noMidi); },
                                               [&] (const juce::String& message)
    {
        log ("[Watchdog] parameter flush crashed for '" + safe (name) + "' " + context + ": " + safe (message)
             + " - its state is not read; plugin removed from the slot.");
    });

    // Its process call is the audio path's own, where nothing is guarded:
    // one that just faulted is taken off it, as after a faulted state.
    if (! flushed)
        quarantineSlot (slot);
    return flushed;
}

//==============================================================================
// Rack state XML: reading.

void RackChannel::applyChannelAttributes (const juce::XmlElement& element)
{
    if (element.hasAttribute ("name"))
        setName (element.getStringAttribute ("name"));
    if (element.hasAttribute ("channelBypassed"))
        setChannelBypassed (RackStateXml::parseFlag (element.getStringAttribute ("channelBypassed")));
    if (element.hasAttribute ("muted"))
        setMuted (RackStateXml::parseFlag (element.getStringAttribute ("muted")));
    colourTag = element.hasAttribute ("colourTag")
                    ? (juce::uint32) element.getStringAttribute ("colourTag").getHexValue32()
                    : 0u;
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

    const juce::ScopedLock sl (engine->getCallbackLock());
    auto& record = slots[(size_t) slot];
    record.scSource = juce::jmax (-1, route.sourceChannel);
    record.scTap = record.scSource >= 0 && route.tap == tapInput ? tapInput : tapOutput;
    engine->updateOutputTapInUse();
}

bool RackChannel::restoreFromXml (const juce::XmlElement& element, SlotRestoreReport* report,
                                  SlotOutcomeCallback onLoadFinished)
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
            log ("RackChannel: slot " + juce::String (stored.index + 1)
                 + " is listed more than once; each is applied in document order, the last one wins");
        seen[(size_t) stored.index] = true;

        if (stored.hasRoute)
            setRouteDirect (stored.index, stored.route);
        if (stored.pluginReadable)
            startStoredLoad (stored, "while restoring rack", false, report, onLoadFinished);
        else if (stored.hasPlugin)
        {
            keepMissing (stored.index, stored.source, stored.pluginName, stored.problem);
            if (report != nullptr)
                report->failures.push_back (stored.failure (stored.problem));
        }
    }
    return true;
}

bool RackChannel::restoreSlotFromXml (int slot, const juce::XmlElement& element, SlotRestoreReport* report,
                                      SlotOutcomeCallback onLoadFinished)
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

    // A copy may come from another rack: a source that is not a channel
    // here is no route.
    if (! stored.hasRoute || stored.route.sourceChannel >= (int) engine->channels.size())
        stored.route = SidechainRoute {};
    setRouteDirect (slot, stored.route);

    startStoredLoad (stored, "while restoring slot preset", false, report, std::move (onLoadFinished));
    return true;
}

bool RackChannel::applySnapshotXml (const juce::XmlElement& element)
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
            startStoredLoad (stored, "during snapshot recall (async load)", true);
            continue;
        }

        // The running instance stays: only its state, bypass and route change.
        if (stored.state.getSize() > 0)
            applyStoredState (index, stored.state, "during snapshot recall (fast path)");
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

// The plug-in comes back through the load road; its stored state and bypass
// (and, for a snapshot, its route) are applied when it arrives. A load that
// fails leaves the slot as it is, with a log line, and its caller hears why.
void RackChannel::startStoredLoad (const StoredSlot& stored, const char* restoringWhat, bool snapshotRecall,
                                   SlotRestoreReport* report, SlotOutcomeCallback onLoadFinished)
{
    if (report != nullptr)
        report->loadingSlots.push_back (stored.index);

    const juce::WeakReference<RackChannel> self (this);
    auto completion = [self, index = stored.index, name = stored.pluginName, file = stored.description.fileOrIdentifier,
                       state = stored.state, windowGeometry = stored.windowGeometry,
                       bypassed = stored.bypassed, route = stored.route, restoringWhat, snapshotRecall,
                       source = stored.source,
                       onLoadFinished = std::move (onLoadFinished)] (const juce::String& error)
    {
        auto* channel = self.get();
        if (channel == nullptr)
            return;

        if (error.isNotEmpty())
        {
            // The framework's loader says little about a plug-in that was
            // removed from its folder since the rack was stored.
            const auto reason = isMissing (file) ? "Plugin '" + name + "' not loaded: its file " + file + " is missing."
                                                 : error;
            log ("RackChannel: slot " + juce::String (index + 1) + " - '" + safe (name) + "' not loaded "
                 + restoringWhat + ": " + safe (reason) + " - the slot stays empty.");
            channel->keepMissing (index, source, name, reason);
            if (onLoadFinished)
                onLoadFinished ({ index, name, reason });
            return;
        }

        if (state.getSize() > 0)
            channel->applyStoredState (index, state, restoringWhat);
        if (auto node = channel->getSlotNode (index))
            for (const auto& geometry : windowGeometry)
                node->properties.set (geometry.name, geometry.value);
        if (bypassed || snapshotRecall)
        {
            channel->slots[(size_t) index].bypassed = bypassed;
            channel->applySlotBypass (index);
        }
        if (snapshotRecall)
            channel->setSidechainSource (index, route);
        if (onLoadFinished)
            onLoadFinished ({ index, name, {} });
    };

    loadPluginIntoSlot (stored.index, stored.description, std::move (completion), false);
}

void RackChannel::applyStoredState (int slot, const juce::MemoryBlock& state, const char* context)
{
    auto node = getSlotNode (slot);
    auto* processor = node != nullptr ? node->getProcessor() : nullptr;
    if (processor == nullptr)
        return;

    const auto name = processor->getName();
    const bool applied = SehGuard::runGuarded ([&] { processor->setStateInformation (state.getData(), (int) state.getSize()); },
                                               [&] (const juce::String& message)
    {
        log ("[Watchdog] setStateInformation() crashed for '" + safe (name) + "' " + context + ": " + safe (message)
             + " - plugin removed from the slot.");
    });

    // The plug-in is already on the audio path, where nothing is guarded:
    // one whose code just faulted is taken off it.
    if (! applied)
        quarantineSlot (slot);
}
} // namespace zq
