#pragma once

#include "engine/BlockTimingStatistics.h"
#include "engine/TempoPlayHead.h"
#include "engine/TestSignalGenerator.h"
#include "engine/WorkerPool.h"

#include "engine/EditAnnouncer.h"
#include "engine/GlobalSwitches.h"
#include "engine/InternalProcessor.h"
#include "engine/PluginEditWatch.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zq
{
class RackChannel;
class PluginUserDefaults;
class PluginScanManager;
class PerformanceMode;

// The one audio processor the device runs. For every block it copies the
// device inputs, fills one work buffer per rack channel from the channel's
// physical inputs and from the sidechain sources of its slots, runs one task
// per channel (longest first), and adds every channel's result into the
// device outputs from the channel's first output channel.
//
// Its callback lock is the engine lock: the rack player holds it for a
// whole block and the message thread takes it for every structural change,
// so the block road always sees a whole channel list with matching buffers.
//
// The rack announces every change of its channels, their slots and the
// plug-ins in them itself (as an EditAnnouncer): the channels report to it,
// whichever road made the change.
class RackEngine : public InternalProcessor,
                   public EditAnnouncer
{
public:
    static constexpr int deviceBusChannels = 32;
    static constexpr int maxTimedChannels = 64;
    static constexpr int midiBytesPerChannel = 4096;
    // Below these summed task costs a block's tasks run on the audio thread
    // alone rather than on the pool (workers spinning, workers asleep).
    static constexpr float poolWorthWhenAwakeMs = 0.005f;
    static constexpr float poolWorthWhenAsleepMs = 0.05f;

    using ChannelTask = std::function<void()>;

    // How channel tasks run: on the worker pool with the audio thread helping,
    // or all on the audio thread (benchmarks and tests that compare the two).
    enum class Dispatch { workerPool, audioThreadOnly };

    explicit RackEngine (juce::AudioPluginFormatManager& formatManager, Dispatch dispatch = Dispatch::workerPool);
    ~RackEngine() override;

    static BusesProperties createBusesProperties();

    //==============================================================================
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int blockSize) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midi) override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    bool acceptsMidi() const override { return true; }
    bool isBusesLayoutSupported (const BusesLayout&) const override { return true; }

    //==============================================================================
    // Per-channel resources: the caller holds the engine lock.
    void rebuildChannelResources (size_t channelCount, int blockSize);
    // The body of every channel task (audio thread or a worker).
    void runChannelTask (size_t channel);

    //==============================================================================
    // Channel operations, message thread.
    int addChannel (int width);
    bool removeChannel (int index);
    void updateSidechainsForRemovedChannel (int removed);
    // Replaces the channel list by an empty one, announced before and after;
    // false when a block stuck inside a plug-in kept the list as it was.
    bool removeAllChannels();
    // Tells the views that the list announced as being replaced stands
    // complete; nothing when no replacement is pending (so a caller whose
    // restore failed half-way may call it without a second announcement).
    // Message thread.
    void announceChannelListRebuilt();
    void updateOutputTapInUse();
    bool wouldCreateFeedbackLoop (int target, int source) const;
    void setMuteEnabled (bool enabled);
    // Edits inside the plug-ins that the watch has not reported yet.
    void countPendingEdits() override { editWatch.takeReports(); }

    // The rack state XML: a Rack element with one Channel per channel.
    // Restoring replaces every channel and brings the plug-ins back through
    // the asynchronous load road; false (nothing changed) when not a Rack.
    // unsaved (may be null): see RackChannel::saveToXml.
    std::unique_ptr<juce::XmlElement> saveToXml (juce::StringArray* unsaved = nullptr);
    bool restoreFromXml (const juce::XmlElement& rack);

    // Points every channel graph's NaN/Inf switch at the flag the watchdog
    // settings own (null: no check). Message thread.
    void setNanInfDetectionFlag (const std::atomic<bool>* flag);

    // The order in which the last block's channel tasks ran, by channel index
    // (longest first while `lptEnabled`). For the diagnostics and the tests.
    std::vector<int> getTaskOrder() const;

    //==============================================================================
    std::atomic<bool> deviceLost { false };
    // Blocks that entered the rack, counted as each takes the engine lock: a
    // count that stands still while the lock stays taken names one block.
    std::atomic<juce::uint32> blocksBegun { 0 };
    // The count when a change was last refused because a block did not leave
    // the engine lock (see EngineEditLock). Message thread.
    std::optional<juce::uint32> blockStuckAtRefusal;
    bool isRefusedBlockStillInside() const;
    juce::AudioPluginFormatManager* const formatManager;
    PluginUserDefaults* userDefaults = nullptr;
    PluginScanManager* scanManager = nullptr;
    PerformanceMode* performanceMode = nullptr;
    // Called on the message thread just before a slot's plug-in node leaves
    // its graph (unloaded, replaced, its channel removed), outside the engine
    // lock, so the plug-in's editor windows can close first. quarantined is
    // true for a plug-in taken off the audio path after its code faulted: it
    // is never destroyed, and neither may its editor be, as its code may hold
    // locks of its own; the windows are only hidden and let go of.
    std::function<void (juce::AudioProcessorGraph::NodeID nodeId, bool quarantined)> onPluginNodeRemoved;
    // Called on the message thread when a plug-in faulted on its stored
    // settings (or while a save read it) and its slot now holds it back with
    // those settings (RackChannel::Slot::heldAfterFault): the program found
    // it by itself, and the views say so.
    std::function<void (const RackChannel& channel, int slot)> onPluginHeldAfterFault;
    // Called on the message thread whenever the channel list is about to be
    // replaced as a whole (a full rack restore, a session created, opened or
    // closed), before any of the old channels is destroyed: views that hold
    // channels drop them here and rebuild from `channels` afterwards.
    std::function<void()> onChannelListReplaced;
    // Its partner, called once the new list stands (its channels exist, their
    // plug-ins may still be loading): views rebuild here. Every call of
    // onChannelListReplaced is followed by one call of this.
    std::function<void()> onChannelListRebuilt;

    // Declared before the channels: their plug-ins report to it until the
    // channels are gone. What the user does inside a plug-in is an edit of
    // the rack.
    PluginEditWatch editWatch { [this] { announceEdit(); } };

    // The plug-ins Live Mode held back for Config Mode (a stored slot whose
    // latency would grow its channel's, loaded on stage or still loading when
    // the show began), as "channel: plug-in", until someone takes them to
    // tell the user. Message thread.
    void noteHeldForConfigMode (const juce::String& channelName, const juce::String& pluginName);
    juce::StringArray takeHeldForConfigMode();

    std::vector<std::unique_ptr<RackChannel>> channels;
    // Bypass All and Mute All, with the flags they give back.
    GlobalSwitches globalSwitches { *this };
    std::atomic<int> pendingLoadCount { 0 };
    std::atomic<bool> muteEnabled { false };
    std::atomic<bool> outputTapInUse { false };
    std::atomic<bool> slotTimingEnabled { true };
    std::atomic<juce::uint32> slotTimingRequestMs { 0 };
    TempoPlayHead tempoPlayHead;

    int numPhysicalInputs = 2;
    int numPhysicalOutputs = 2;
    double sampleRate = 48000.0;
    int blockSize = 256;
    int audioCore = 1;
    juce::uint64 audioCoreMask = 0;
    // Runs the channel tasks of a block in parallel; null with inline dispatch.
    std::unique_ptr<WorkerPool> workerPool;
    std::atomic<bool> keepUiOffAudioCores { false };

    // Smoothed processing time of the tasks of channels 0..63, in ms.
    std::atomic<float> taskCostMs[maxTimedChannels] {};
    std::atomic<bool> lptEnabled { true };
    std::atomic<bool> instrumentationEnabled { false };
    std::atomic<juce::uint32> instrumentationRequestMs { 0 };

    //==============================================================================
    // Block timing statistics, benchmark window, click detector and test
    // signal. The statistics are kept by blockTiming, written by the audio
    // thread and read on the message thread with plain loads and no lock.

    static constexpr juce::uint32 measurementRequestLifetimeMs = 500;

    using TimingStats = BlockTimingStatistics::TimingStats;
    using LoadHistogramSummary = BlockTimingStatistics::LoadHistogramSummary;

    // Mean of the recent block times (about one second at 256 samples) and
    // the largest of the last few, in percent of the prepared block's
    // duration. 0 before any block was recorded. Message thread.
    float getAverageLoadPercent() const;
    float getPeakLoadPercent() const;
    // Percentiles over every block time in the ring. Message thread.
    TimingStats getTimingStats() const;
    // The load distribution of the current (or last) benchmark window.
    LoadHistogramSummary getLoadHistogramSummary() const;
    // Starts a benchmark window: zeroes the histogram, the deadline counters
    // and the click figures, then lets blocks into the histogram.
    void startBenchmarkWindow();
    void stopBenchmarkWindow();

    // Turns the views' measurement requests into the flags the block road
    // reads: per-slot timing while a request is under 500 ms old or before
    // any view ever asked; instrumentation only while a fresh request stands.
    // The main component's timer calls it with the millisecond counter.
    void updateMeasurementFlags (juce::uint32 nowMs);

    // What the end of every block records: the block's duration, its
    // deadline figures and, while a benchmark window runs, its load bin. The
    // pre-dispatch and dispatch times enter their rings only for an
    // instrumented block. Audio thread (public so that known durations can be
    // fed in).
    void recordBlockDuration (juce::int64 elapsedTicks, int numSamples, juce::int64 preDispatchElapsed = 0,
                              juce::int64 dispatchElapsed = 0, bool instrumented = false);

    BlockTimingStatistics blockTiming;
    std::atomic<juce::uint32> testSignal { TestSignalGenerator::off };
    TestSignalGenerator testSignalGenerator; // audio thread only

private:
    juce::StringArray heldForConfigModeUntold;
    // Loads in flight hold weak references: they may outlive the engine.
    JUCE_DECLARE_WEAK_REFERENCEABLE (RackEngine)

    using TaskList = std::vector<ChannelTask>;

    void processChunk (juce::AudioBuffer<float>& device, juce::MidiBuffer& midi, int start, int numSamples);
    void copyDeviceInputs (const juce::AudioBuffer<float>& device, int start, int numSamples, int inputs);
    void feedChannel (size_t index, const juce::MidiBuffer& midi, int start, int numSamples, int inputs);
    bool feedSidechains (const RackChannel& channel, juce::AudioBuffer<float>& work, int numSamples, int inputs);
    void mixChannel (size_t index, juce::AudioBuffer<float>& device, int start, int numSamples);
    void dispatchChannelTasks();
    void runChannelsInOnePass (juce::AudioBuffer<float>& device, const juce::MidiBuffer& midi, int start,
                               int numSamples, int inputs);
    void finishChunk (juce::AudioBuffer<float>& device, int start, int numSamples, juce::int64 startTicks,
                      juce::int64 preDispatch, juce::int64 postDispatch, bool instrumented);
    void orderTasksLongestFirst();
    void runTaskBatch (const TaskList& tasks);
    void runTasksHere (const TaskList& tasks);
    void foldTaskCosts();
    bool isWorthThePool() const;
    void startWorkerPool();
    void prepareChannelGraph (RackChannel& channel);
    bool isProcessable (size_t index) const;
    static int findFreeRun (const std::vector<bool>& used, int width, int available);
    // removeAllChannels without the after-announcement, for a restore that
    // fills the list again before it announces; a refused drop announces the
    // list it kept.
    bool dropAllChannels();
    // Set while views were told of a replacement and not yet of its end.
    bool channelListRebuildPending = false;

    // The measuring side of the block road: reset at device start, the test
    // signal at the start of a block, the recording at its end.
    void resetBlockTiming();
    void writeTestSignal (int numSamples, int inputs);
    void recordBlock (const juce::AudioBuffer<float>& device, int start, int numSamples, juce::int64 startTicks,
                      juce::int64 preDispatch, juce::int64 postDispatch, bool instrumented);
    double getBudgetMs() const;

    const std::atomic<bool>* nanInfDetection = nullptr;

    juce::AudioBuffer<float> inputCopy;
    std::vector<juce::AudioBuffer<float>> workBuffers;
    std::vector<juce::AudioBuffer<float>> outputCopies;
    std::vector<juce::MidiBuffer> midiBuffers;
    TaskList channelTasks;
    std::vector<int> lptOrder;
    TaskList orderedTasks;
    std::vector<float> cachedCosts;
    // Per channel: its sidechain channels may hold something (a route wrote
    // there, or the block length changed since they were last cleared).
    std::vector<char> sidechainChannelsDirty;
    int cachedTaskCount = -1;
    bool lastBlockOrdered = false;
    // Set once a block has measured the task costs since the channel list or
    // the device last changed; audio thread (and the engine lock holder).
    bool taskCostsKnown = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RackEngine)
};
} // namespace zq
