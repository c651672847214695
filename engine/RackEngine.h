#pragma once

#include "engine/TempoPlayHead.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace zq
{
class RackChannel;
class PluginUserDefaults;
class PluginScanManager;
class SessionManager;
class PerformanceMode;

// The one audio processor the device runs. For every block it copies the
// device inputs, fills one work buffer per rack channel from the channel's
// physical inputs and from the sidechain sources of its slots, runs one task
// per channel (longest first), and adds every channel's result into the
// device outputs from the channel's first output channel.
//
// Its callback lock is the engine lock: the processor player holds it for a
// whole block and the message thread takes it for every structural change,
// so the block road always sees a whole channel list with matching buffers.
class RackEngine : public juce::AudioProcessor
{
public:
    static constexpr int deviceBusChannels = 32;
    static constexpr int maxTimedChannels = 64;
    static constexpr int midiBytesPerChannel = 4096;

    using ChannelTask = std::function<void()>;

    explicit RackEngine (juce::AudioPluginFormatManager& formatManager);
    ~RackEngine() override;

    static BusesProperties createBusesProperties();

    //==============================================================================
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int blockSize) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midi) override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    bool hasEditor() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return "Default"; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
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
    void removeAllChannels();
    void updateOutputTapInUse();
    bool wouldCreateFeedbackLoop (int target, int source) const;
    void setMuteEnabled (bool enabled);

    // The rack state XML: a Rack element with one Channel per channel.
    // Restoring replaces every channel and brings the plug-ins back through
    // the asynchronous load road; false (nothing changed) when not a Rack.
    std::unique_ptr<juce::XmlElement> saveToXml();
    bool restoreFromXml (const juce::XmlElement& rack);

    // Points every channel graph's NaN/Inf switch at the flag the watchdog
    // settings own (null: no check). Message thread.
    void setNanInfDetectionFlag (const std::atomic<bool>* flag);

    // The order in which the last block's channel tasks ran, by channel index
    // (longest first while `lptEnabled`). For the diagnostics and the tests.
    std::vector<int> getTaskOrder() const;

    //==============================================================================
    std::atomic<bool> deviceLost { false };
    juce::AudioPluginFormatManager* const formatManager;
    PluginUserDefaults* userDefaults = nullptr;
    PluginScanManager* scanManager = nullptr;
    SessionManager* sessionManager = nullptr;
    PerformanceMode* performanceMode = nullptr;
    std::function<void (juce::AudioProcessorGraph::NodeID)> onPluginNodeRemoved;

    std::vector<std::unique_ptr<RackChannel>> channels;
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
    std::atomic<bool> keepUiOffAudioCores { false };

    // Smoothed processing time of the tasks of channels 0..63, in ms.
    std::atomic<float> taskCostMs[maxTimedChannels] {};
    std::atomic<bool> lptEnabled { true };
    std::atomic<bool> instrumentationEnabled { false };
    std::atomic<juce::uint32> instrumentationRequestMs { 0 };

private:
    // Loads in flight hold weak references: they may outlive the engine.
    JUCE_DECLARE_WEAK_REFERENCEABLE (RackEngine)

    using TaskList = std::vector<ChannelTask>;

    void processChunk (juce::AudioBuffer<float>& device, juce::MidiBuffer& midi, int start, int numSamples);
    void copyDeviceInputs (const juce::AudioBuffer<float>& device, int start, int numSamples, int inputs);
    void feedChannel (size_t index, const juce::MidiBuffer& midi, int start, int numSamples, int inputs);
    void feedSidechains (const RackChannel& channel, juce::AudioBuffer<float>& work, int numSamples, int inputs);
    void mixChannel (size_t index, juce::AudioBuffer<float>& device, int start, int numSamples);
    void dispatchChannelTasks();
    void orderTasksLongestFirst();
    void runTaskBatch (const TaskList& tasks);
    void prepareChannelGraph (RackChannel& channel);
    bool isProcessable (size_t index) const;
    static int findFreeRun (const std::vector<bool>& used, int width, int available);

    // Seams of the block timing statistics and the test signal.
    void resetBlockTiming();
    void writeTestSignal (int numSamples, int inputs);
    void recordBlock (const juce::AudioBuffer<float>& device, int start, int numSamples, juce::int64 startTicks,
                      juce::int64 preDispatchTicks, juce::int64 postDispatchTicks, bool instrumented);

    const std::atomic<bool>* nanInfDetection = nullptr;

    juce::AudioBuffer<float> inputCopy;
    std::vector<juce::AudioBuffer<float>> workBuffers;
    std::vector<juce::AudioBuffer<float>> outputCopies;
    std::vector<juce::MidiBuffer> midiBuffers;
    TaskList channelTasks;
    std::vector<int> lptOrder;
    TaskList orderedTasks;
    std::vector<float> cachedCosts;
    int cachedTaskCount = -1;
    bool lastBlockOrdered = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RackEngine)
};
} // namespace zq
