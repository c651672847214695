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
using rackChannelShared::isMissing;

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
} // namespace

//==============================================================================
// Loading a plug-in into a slot.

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
} // namespace zq
