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
} // namespace zq
