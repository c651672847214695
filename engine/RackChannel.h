#pragma once

#include "engine/ChannelGraph.h"
#include "engine/LoadRequest.h"
#include "engine/PendingParameterChanges.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zq
{
class RackEngine;
struct StoredSlot;

// One rack channel: a mono or stereo column fed from one or two physical
// inputs, five insert slots, one or two physical outputs. It holds what the
// user set up and turns every change into a change of its ChannelGraph under
// the right locks (the rack engine's first, then the graph's), and reports
// every change to the rack engine, which announces it. Every operation runs
// on the message thread.
class RackChannel
{
public:
    static constexpr int numSlots = ChannelGraph::numSlots;
    static constexpr bool isSlotIndex (int slot) { return slot >= 0 && slot < numSlots; }

    // Where a sidechain is taken from the source channel.
    static constexpr int tapInput = 0;  // its input, before its plug-ins
    static constexpr int tapOutput = 1; // its output after its plug-ins

    struct Slot
    {
        int index = 0;
        juce::uint32 nodeId = 0; // the plug-in's graph node; 0 = empty
        bool bypassed = false;   // the user's bypass of this slot
        juce::PluginDescription description;
        int scSource = -1; // sidechain source channel index; -1 = none
        int scTap = tapOutput;
        // A stored plug-in that could not come back (its file is missing, its
        // load failed): its Slot element as it was stored, written back
        // unchanged by every save, with its name and the reason. Null while
        // the slot holds a plug-in or nothing.
        std::shared_ptr<const juce::XmlElement> missingElement;
        juce::String missingName;
        juce::String missingReason;
        // The missing plug-in was held back by Live Mode, not lost: it is
        // loaded again when Config Mode begins.
        bool heldForConfigMode = false;
        // The plug-in faulted while it took its stored settings (or while it
        // was read for a save): it is held out of the slot with its settings
        // as stored, and tried again only when the user asks.
        bool heldAfterFault = false;
        // The slot's element as last stored (read from a session, a snapshot,
        // a preset or a copy, or written by a save), state and all: what is
        // kept when the plug-in faults as a save reads it. Null while the
        // plug-in has never been stored.
        std::shared_ptr<const juce::XmlElement> lastStoredElement;
        // The stored slot a restore or a recall is bringing back through the
        // load road: written as it was stored until its load ends, so that
        // what is written meanwhile (the unsaved changes kept when the run
        // is ended from outside) does not lose the plug-in. Null otherwise.
        std::shared_ptr<const juce::XmlElement> loadingElement;
        // The parameter changes the plug-in has not taken yet; null while the
        // slot is empty.
        std::unique_ptr<PendingParameterChanges> pendingChanges;
        bool isMissing() const { return missingElement != nullptr; }
    };

    struct SidechainRoute
    {
        int sourceChannel = -1;
        int tap = tapOutput;
    };

    // One accepted load on its way, under the name it has always had here.
    using LoadRequest = zq::LoadRequest;

    // The outcome of a load: empty when the plug-in is in its slot, else a
    // text for the user.
    using LoadCallback = LoadRequest::Callback;

    // What became of one slot that a restore or a copy was to fill.
    struct SlotOutcome
    {
        int slot = -1;          // 0..4
        juce::String pluginName; // the stored plug-in's name; may be empty
        juce::String error;     // empty when the plug-in is in the slot
        bool loaded() const { return error.isEmpty(); }
    };

    // Called on the message thread once for each load a restore or a copy
    // started, when it ends: loaded, or why not. Not called for a load whose
    // channel went away first.
    using SlotOutcomeCallback = std::function<void (const SlotOutcome&)>;

    // What a restore or a copy knew when it returned: the slots that failed
    // at once (their element named no readable plug-in) and how many loads
    // it started, each of which ends in one call of the SlotOutcomeCallback.
    struct SlotRestoreReport
    {
        std::vector<SlotOutcome> failures;
        std::vector<int> loadingSlots; // the slots whose loads were started
        juce::String liveRefusal;      // a whole chain Live Mode refused; nothing was changed
    };

    RackChannel (RackEngine& engine, int numChannels);
    ~RackChannel();

    juce::String getDisplayName() const;
    juce::String getDefaultName() const;
    void setName (const juce::String& newName);
    // The ARGB colour of the channel's tag strip; 0 = no tag.
    void setColourTag (juce::uint32 argb);

    void setFirstInputChannel (int channel);
    void setFirstOutputChannel (int channel);

    juce::AudioProcessorGraph::Node::Ptr getSlotNode (int slot) const;
    juce::String getSlotPluginName (int slot) const;
    juce::PluginDescription getSlotDescription (int slot) const;

    // Loads a plug-in into slot 0..4, replacing what it holds, asynchronously
    // on the message thread; onDone (may be empty) hears the outcome once,
    // always after this call has returned, and never when the channel went
    // away first. A stored description is loaded only as the catalogue knows
    // it, or from inside a VST3 search folder.
    //
    // Every plug-in that enters a slot comes this way, and in Live Mode this
    // is where it is weighed: a load that would change the channel's latency
    // (or whose latency was never measured) is refused before it starts, and
    // again when its instance is ready, whatever the mode was when it
    // started. The refusal is one of the two Live Mode texts below.
    void loadPluginIntoSlot (int slot, const juce::PluginDescription& description, LoadCallback onDone,
                             bool applyUserDefault);

    // Loads the slot's plug-in afresh (factory state, or the user default).
    // An empty slot answers "Slot is empty" at once. The fresh instance
    // replaces only the plug-in that was reloaded: when the slot holds
    // another one by the time it is ready, nothing changes and onDone hears
    // reloadTargetGone.
    void reloadSlot (int slot, bool applyUserDefault, LoadCallback onDone);
    static constexpr const char* reloadTargetGone =
        "The slot no longer holds the plugin that was to be reloaded; nothing was changed.";

    // The pre-flight validation's answer for an accepted request.
    static void onPreflightResult (const LoadRequest& request, bool ok, const juce::String& error);

    // Puts a ready (created, set up and prepared) plug-in instance into a
    // slot, replacing what it holds: under the rack engine's lock, then the
    // graph's. The one way an instance enters the graph; the asynchronous load
    // road ends here. holdSamples is the time bypass: how long the slot keeps
    // passing its input before it fades over to the plug-in. False when
    // nothing was inserted (the instance is gone).
    bool insertPluginInstance (int slot, std::unique_ptr<juce::AudioProcessor> instance,
                               const juce::PluginDescription& description, int holdSamples = 0);

    // The load road's Live Mode refusals, as its onDone hears them (English:
    // the windows translate them).
    static constexpr const char* liveRefusalUnknownLatency =
        "This plugin's latency isn't known yet. Load it once in Config Mode first (that measures it), then it can "
        "be loaded in Live.";
    static constexpr const char* liveRefusalAddsLatency =
        "This plugin adds latency and can't be loaded in Live Mode (it would change the channel latency and cut the "
        "audio). Switch to Config Mode to load it.";
    static bool isLiveModeRefusal (const juce::String& error);
    // The refusal text for a warning of the two functions below; empty for "".
    static juce::String liveRefusalFor (const juce::String& warning);

    // In Live Mode: "" when the plug-in may go into the slot without changing
    // the channel's latency, "unknown" when its latency was never measured,
    // "high" when it would add latency. Always "" in Config Mode.
    juce::String getLiveLoadLatencyWarning (int slot, const juce::PluginDescription& description) const;

    // The same for a change of several slots at once (a copied chain, a
    // preset): the plug-ins going into the slots count together against
    // what the channel can give up, so two that each fit alone may not fit
    // together. incoming empty: the slot is emptied.
    struct SlotChange
    {
        int slot = -1;
        std::optional<juce::PluginDescription> incoming;
    };
    juce::String getLiveChangeLatencyWarning (const std::vector<SlotChange>& changes) const;

    // Whether a stored plug-in would be let into a slot (it is in the
    // catalogue, or its file lies inside a VST3 search folder); error says
    // why not. Changes nothing.
    bool isStoredPluginLoadable (juce::PluginDescription description, juce::String& error) const
    {
        return findLoadableDescription (description, error);
    }

    // No occupied slot has a latency (reported or catalogued) above 0.
    bool hasOnlyZeroLatencyPlugins() const;

    // Empties the slot: its plug-in goes, and so does a missing one's record.
    void unloadSlot (int slot);
    // Tries the missing plug-ins again (a scan may have found their files),
    // or only those Live Mode held back; one that fails again stays missing.
    // A plug-in held after a fault is not among them.
    void retryMissingSlots (bool onlyThoseHeldForConfigMode = false);
    // The user's try of one missing or held plug-in, with its settings as
    // stored; one that fails or faults again stays as it was. False when the
    // slot holds none or its plug-in may not be loaded now (error says why).
    bool retryHeldSlot (int slot, juce::String& error);
    // The reason a held plug-in's record gives: it faulted on its settings.
    static constexpr const char* faultedOnSettingsReason =
        "The plugin faulted while taking its stored settings; it was taken out of the slot and its settings are kept.";
    static constexpr const char* faultedInSaveReason =
        "The plugin faulted while its settings were read for a save; it was taken out of the slot and its last "
        "saved settings are kept.";
    static constexpr const char* faultedInFirstSaveReason =
        "The plugin faulted while its settings were read for a save, before any of its settings had been saved; it "
        "was taken out of the slot and that save was not made. A later save keeps it without its settings.";
    static constexpr const char* faultedUnstoredReason =
        "The plugin faulted while its settings were read, before any of its settings had been saved; it was taken "
        "out of the slot, and what was saved holds it without its settings.";
    // The log line's end for a fault while a save reads a plug-in.
    static constexpr const char* faultedInSaveLog =
        "plugin removed from the slot; the save keeps its settings as last stored.";
    // Takes a plug-in whose code faulted off the audio path; it is never
    // destroyed, since destroying it could hang.
    void quarantineSlot (int slot);
    bool moveSlot (int from, int to);

    // Makes this channel's five slots copies of the source's (plug-ins with
    // their current states, bypass flags and routes). report (may be null)
    // and onLoadFinished (may be empty) tell which slots did not load. In
    // Live Mode the copied chain is weighed as a whole: when it would add
    // latency nothing changes and the Live Mode refusal is returned; empty
    // when the copy was started.
    juce::String copySlotsFrom (RackChannel& source, SlotRestoreReport* report = nullptr,
                                SlotOutcomeCallback onLoadFinished = {});

    void updateMidiInputFlag();

    // Hands the slot's plug-in the parameter changes it has not taken yet,
    // with a process call of no samples (the VST3 way to flush parameters
    // without audio). A plug-in takes parameter changes only in its process
    // call, which a bypassed slot, or a stopped device, never makes: its
    // state would be stale. Some plug-ins take them only from a call with
    // samples, so a bypassed slot with changes waiting gets one silent block
    // of the prepared size instead, whose output nobody hears. Every state
    // read of the rack flushes first; call it before reading a slot's state
    // anywhere else. The audio callback never waits for the plug-in: while
    // the audio plays, a slot on the audio path takes its changes with the
    // block road's own blocks, and a bypassed one is held off the block road,
    // without the engine lock, for its flush. With no block running and the
    // engine lock held by a block stuck inside some plug-in's process call,
    // the changes stay waiting (logged) and this answers true: the audio is
    // stuck, not the plug-in. False when the plug-in faulted (logged; the
    // slot is quarantined).
    bool flushSlotParameters (int slot);

    void setChannelBypassed (bool shouldBeBypassed);
    // The user's bypass of one slot, applied at once.
    void setSlotBypassed (int slot, bool shouldBeBypassed);
    // Applies the slot's own bypass flag as it stands (with the channel's).
    void applySlotBypass (int slot);
    void setMuted (bool shouldBeMuted);

    // Empty on success, else the reason the route was refused.
    juce::String setSidechainSource (int slot, SidechainRoute route);
    bool validateSidechainRoute (int slot);
    // Why a route may not be set on this channel (from itself, or closing a
    // loop of output taps); empty when it may. Every way a route is set asks.
    juce::String getRouteRefusal (SidechainRoute route) const;

    // This channel's position in the engine's list; -1 when it is not there.
    int getChannelIndex() const;

    //==============================================================================
    // Rack state XML. Writers take the slots' records, which only the
    // message thread writes, without the engine lock, then read each
    // plug-in's state (a bypassed one held off the block road) and encode
    // it. Readers bring plug-ins back through the load road, each with its
    // stored state and bypass applied when it arrives.

    // unsaved (may be null) gets a line for each plug-in that faulted as its
    // settings were read and never had them stored: what it writes of such
    // a plug-in holds no settings, and a session save must not be made then.
    std::unique_ptr<juce::XmlElement> saveToXml (juce::StringArray* unsaved = nullptr);
    // How a restore is weighed in Live Mode. Each slot's load always is (the
    // load road); a channel preset replaces a chain the audience hears, so
    // it is refused as a whole when the chain it leaves would add latency,
    // and then nothing changes.
    enum class LiveChain
    {
        eachSlotWeighed,
        wholeChainMustFit
    };

    // False for an element that is not a Channel or whose width differs,
    // and for a whole chain Live Mode refuses (report->liveRefusal then says
    // why). report (may be null) and onLoadFinished (may be empty) tell
    // which slots did not get their plug-in, and why.
    bool restoreFromXml (const juce::XmlElement& channel, SlotRestoreReport* report = nullptr,
                         SlotOutcomeCallback onLoadFinished = {}, LiveChain liveChain = LiveChain::eachSlotWeighed);
    // Null for an empty slot or an index outside 0..4.
    std::unique_ptr<juce::XmlElement> saveSlotToXml (int slot);
    // A slot of this rack copied onto slot 0..4 (a drag, an Alt-drag, a
    // copied chain). True when a load was started; when false, report (may
    // be null) holds the reason as the slot's failure. A copy whose plug-in
    // does not load leaves the target as it was, and is never kept as a
    // missing plug-in: the original is still where it was. One that loads
    // and faults on the copied settings is held in the target with them.
    bool restoreSlotFromXml (int slot, const juce::XmlElement& slotElement, SlotRestoreReport* report = nullptr,
                             SlotOutcomeCallback onLoadFinished = {});
    // Applies a snapshot's Channel in place: plug-ins that stay the same keep
    // running and only take their stored state. In Live Mode a slot whose
    // stored state would raise the channel's latency keeps the state it
    // plays; its index goes into keptSlots (may be null), and the rest of
    // the Channel is applied. False when not a Channel.
    bool applySnapshotXml (const juce::XmlElement& channel, std::vector<int>* keptSlots = nullptr);

    RackEngine* const engine;
    const int numChannels; // 1 mono, 2 stereo
    std::array<Slot, numSlots> slots;
    int firstInputCh = 0;  // first physical input; -1 = none
    int firstOutputCh = 0; // first physical output; -1 = none
    std::unique_ptr<ChannelGraph> graph;
    std::atomic<bool> channelBypassed { false };
    bool muted = false;
    bool hasMidiPlugin = false;
    juce::String name;
    juce::uint32 colourTag = 0;

private:
    void applyEffectiveBypass (int slot);
    void setFirstPhysicalChannel (int& first, int channel, PeakMeterProcessor* meter);
    bool isSlotEffectivelyBypassed (int slot) const;

    // What a slot's plug-in gave before its element is written, read
    // without the engine lock.
    struct SlotRead
    {
        bool flushed = true;     // false when its plug-in faulted in the flush
        bool stateRead = true;   // false when it faulted as its state was read
        juce::MemoryBlock state; // empty when none was asked for or given
    };

    // The flush, and the state when asked for, of one slot: off the block
    // road for a bypassed slot, through it for one on the audio path. A
    // plug-in that faulted stays held off the block road for the caller to
    // quarantine once it has written what it needs.
    SlotRead readSlot (int slot, const char* context, const char* lossText, bool readState);
    SlotRead readOffBlockRoad (int slot, juce::AudioProcessor& processor, bool changesWaiting, const char* context,
                               const char* lossText, bool readState);
    enum class HandOver
    {
        done,
        faulted,    // its plug-in faulted in the flush
        noBlockRuns // no block takes the changes, and a stuck one holds the engine lock
    };
    static constexpr int stuckBlockPatienceMs = 100;
    HandOver handChangesOverOnBlockRoad (int slot, juce::AudioProcessor& processor, const char* context);
    void keepChangesWaiting (int slot, const char* context);
    // One guarded process call of numSamples silent samples; logs a fault.
    static bool callPluginFlush (juce::AudioProcessor& processor, int numSamples, const char* context);
    // The plug-in's state, guarded; false (and state empty) after a fault,
    // which is logged.
    static bool readPluginState (juce::AudioProcessor& processor, const char* savingWhat, const char* lossText,
                                 juce::MemoryBlock& state);

    // The load road, message thread.
    void startLoad (int slot, const juce::PluginDescription& requested, LoadCallback onDone, bool applyUserDefault,
                    juce::uint32 replacesNode, const juce::MemoryBlock& storedState = {},
                    const char* storedStateContext = "");
    static void onPluginInstanceReady (const LoadRequest& request, std::unique_ptr<juce::AudioPluginInstance> instance,
                                       const juce::String& error);
    void prepareAndInsert (const LoadRequest& request, std::unique_ptr<juce::AudioPluginInstance> instance);
    int timeBypassSamples (const juce::PluginDescription& description) const;
    bool findLoadableDescription (juce::PluginDescription& description, juce::String& error) const;

    // Latency bookkeeping.
    bool isLive() const;
    int catalogueLatencyOf (const juce::PluginDescription& description) const; // -1 when never measured
    int reportedLatencyOf (int slot) const;                                      // 0 for an empty slot
    int sumOfReportedLatencies() const;
    juce::String keepLatencyForRemoval (int slot); // the caller holds the engine lock

    // Rack state XML.
    std::unique_ptr<juce::XmlElement> makeSlotElement (int slot);
    bool addPluginState (int slot, juce::XmlElement& slotElement, const char* savingWhat, const char* lossText);
    // A plug-in that faulted in a save's read: quarantined and held with its
    // last stored element (or, never stored, the element the save made of
    // it without its state, and a line in unsaved), which the save writes
    // instead.
    std::unique_ptr<juce::XmlElement> holdAfterSaveFault (int slot, const juce::XmlElement& written,
                                                          juce::StringArray* unsaved);
    void applyChannelAttributes (const juce::XmlElement& element);
    void setRouteDirect (int slot, SidechainRoute route);
    juce::String routeChangeText (int slot) const;
    void announceRouteChange (int slot, SidechainRoute before);
    // What a stored slot's load puts back. A slot read from a session, a
    // snapshot or a preset keeps its stored element when its plug-in does
    // not come (missing); a copy of a slot of this rack does not.
    enum class StoredLoad
    {
        restore, // a rack, a channel preset, a missing plug-in tried again
        recall,  // a snapshot: bypass and route as stored, through the setter
        copy     // a slot dragged or copied: the target stays as it was on failure
    };
    // routeBefore: the target's route before a copy wrote its own.
    void startStoredLoad (const StoredSlot& stored, const char* restoringWhat, StoredLoad kind,
                          SidechainRoute routeBefore, SlotRestoreReport* report = nullptr,
                          SlotOutcomeCallback onLoadFinished = {});
    void undoCopiedRoute (int slot, SidechainRoute copied, SidechainRoute before);
    bool restoreStoredSlot (int slot, const juce::XmlElement& element, StoredLoad kind, SlotRestoreReport* report,
                            SlotOutcomeCallback onLoadFinished);
    // False when the plug-in faulted: it is quarantined then.
    bool applyStoredState (int slot, const juce::MemoryBlock& state, const char* context);
    enum class RecalledState
    {
        taken,
        keptForLatency, // Live Mode: the slot plays on with the state it had
        faulted         // the plug-in is quarantined
    };
    // A snapshot's state for the running plug-in of a slot, weighed in Live
    // Mode by the latency it gives the channel.
    RecalledState applyRecalledState (int slot, const juce::MemoryBlock& state);
    // In Live Mode, after a state changed the latency of a slot's plug-in:
    // the padding takes up the change, so the channel delays by totalBefore
    // as it did. False when it cannot (the change is more than the padding
    // holds, or a block stuck inside a plug-in holds the engine lock).
    bool keepChannelLatency (int slot, int totalBefore);
    // A plug-in that faulted on its stored settings (or in a save's read) is
    // out of the slot already: the slot keeps the element as stored, says so
    // in the log and in a notice, and waits for the user's try.
    void holdAfterFault (int slot, std::shared_ptr<const juce::XmlElement> element, const juce::String& name,
                         const juce::String& reason);
    // The slot's plug-in arrived with its stored state: what it holds now
    // is the host's doing, no edit.
    void acceptArrivedState (int slot);
    void removeSlotPlugin (int slot, bool leaveAlive);
    std::unique_ptr<juce::XmlElement> makeMissingSlotElement (int slot) const;
    // A stored slot element written for this slot: its place and its route.
    std::unique_ptr<juce::XmlElement> placeStoredElement (int slot, const juce::XmlElement& stored) const;
    void keepMissing (int slot, std::shared_ptr<const juce::XmlElement> element, const juce::String& name,
                      const juce::String& reason);
    // In Live Mode, why a plug-in may not be asked into the slot, as the
    // catalogue knows it; empty when it may.
    juce::String liveRefusalOfRequest (int slot, const juce::PluginDescription& description) const;
    // In Live Mode, why a ready instance may not go into the slot: it would
    // make the channel's latency grow. Empty when it may.
    juce::String liveRefusalOfReadyInstance (int slot, const juce::AudioProcessor& instance) const;
    std::vector<SlotChange> chainChangesFrom (const juce::XmlElement& channel) const;
    void forgetMissing (int slot);

    // A request on its way hands its ready instance to the load road.
    friend zq::LoadRequest;

    JUCE_DECLARE_WEAK_REFERENCEABLE (RackChannel)
    JUCE_DECLARE_NON_COPYABLE (RackChannel)
};
} // namespace zq
