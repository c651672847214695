#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

namespace zq
{
// Plays one processor on the audio device, as the framework's processor
// player does, with one difference that matters on a large interface: the
// block's buffer is made when the device starts, not in every callback. The
// framework's player wraps the device's channels in a new buffer per block,
// and a buffer of 32 channels or more takes its channel list from the heap.
//
// The processor takes as many inputs and outputs as the device has active.
// Device inputs are copied into the owned buffer, the processor works on it in
// place and its outputs are copied back; a callback longer than the block the
// device announced is played in slices of that block. MIDI from the inputs
// this player listens to reaches the processor with the block it falls in.
// The processor brings its own play head.
//
// setProcessor and the device's start and stop run on the message thread;
// the callback on the device's thread. They share the player's lock, as the
// framework's player does, and the callback holds the processor's callback
// lock while it processes.
class RackPlayer : public juce::AudioIODeviceCallback,
                   public juce::MidiInputCallback
{
public:
    RackPlayer();
    ~RackPlayer() override;

    // The processor to play, or null; a running device prepares it at once and
    // the one it replaces is released.
    void setProcessor (juce::AudioProcessor* processorToPlay);
    juce::AudioProcessor* getCurrentProcessor() const noexcept { return processor; }

    // What a device start does with the device's figures; a test calls it in
    // place of a device.
    void prepareForDevice (double sampleRate, int blockSize, int deviceInputs, int deviceOutputs);

    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                           float* const* outputChannelData, int numOutputChannels, int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override;

    // Whether the device's thread is inside a block of this player: one that
    // stays inside while no block has come for seconds is held by a plug-in
    // that does not return, with the player's and the processor's locks.
    bool isInsideBlock() const noexcept { return insideBlock.load (std::memory_order_acquire); }

private:
    struct InsideBlock
    {
        explicit InsideBlock (std::atomic<bool>& flagToSet) noexcept : flag (flagToSet) { flag.store (true, std::memory_order_release); }
        ~InsideBlock() { flag.store (false, std::memory_order_release); }
        std::atomic<bool>& flag;
    };
    std::atomic<bool> insideBlock { false };

    // A device runs between its start and its stop; the processor is
    // prepared for it exactly while both are there.
    bool isDeviceRunning() const noexcept { return sampleRate > 0.0 && blockSize > 0; }
    bool isPrepared() const noexcept { return processor != nullptr && isDeviceRunning(); }
    void prepareProcessor (juce::AudioProcessor& processorToPrepare);
    void sizeBuffers();
    void playSlice (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs, int offset,
                    int numSamples, juce::MidiBuffer& midi);
    static void clearOutputs (float* const* outputs, int numOutputs, int numSamples);

    // The MIDI buffers keep room for this many bytes of events per block, so
    // that a burst up to it takes nothing from the heap.
    static constexpr int midiBytesReserved = 4096;

    juce::CriticalSection lock;
    juce::AudioProcessor* processor = nullptr;

    double sampleRate = 0.0;
    int blockSize = 0;
    int deviceInputs = 0, deviceOutputs = 0;
    int processorInputs = 0, processorOutputs = 0;

    juce::AudioBuffer<float> blockBuffer;
    juce::MidiBuffer incomingMidi, sliceMidi;
    juce::MidiMessageCollector messageCollector;

    JUCE_DECLARE_NON_COPYABLE (RackPlayer)
};
} // namespace zq
