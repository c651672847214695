#pragma once

#include "platform/DeviceCallThread.h"
#include "platform/StuckBlockCount.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace zq::platform
{
class JackDeviceType;

// The framework's JACK device, with every call that may wait on the server
// made on the device call thread (see DeviceCallThread): opening (which
// activates the client and connects its ports) waits there a bounded time,
// closing and deleting (which deactivate and close the client) are handed
// there without waiting. The questions the device answers from the client's
// own memory (channel names, rate, block size, connections, latency) are
// asked directly.
//
// Stopping waits for a block that is inside the callback a bounded time
// only: a block held by a plug-in that does not return is not waited for,
// and the callback is then not told it stopped (the device manager's lock
// that it would take is the one that block holds).
//
// Once a call of this device did not return in time the device counts as
// lost: it reports itself closed and refuses to open, and its framework
// objects stay with the call thread, which deletes them if the call ever
// returns.
class JackDevice final : public juce::AudioIODevice
{
public:
    // How long stopping waits for a block inside the callback.
    static constexpr int stopBoundMs = 250;

    // How long opening a client, and activating it, may take before the
    // server counts as not answering. Each waits for the server's next
    // cycles, and a server whose cycles run late (a loaded machine, a client
    // that holds them) takes seconds and still answers.
    static constexpr int openBoundMs = 8000;

    // What the framework's device is started with: it passes blocks on to
    // whichever callback this device has been started with, and gives
    // silence while none is, or while the callback is being changed.
    //
    // A block it gave up waiting for counts as stuck until it returns, in
    // the count of the rack's JACK type.
    class Forwarder final : public juce::AudioIODeviceCallback
    {
    public:
        explicit Forwarder (std::shared_ptr<StuckBlockCount> stuckBlocks) : stuckMark (std::move (stuckBlocks)) {}

        // Passes blocks on to next from now on, once no block is inside the
        // callback; false when one still was after timeoutMs (it is not
        // waited for, and later blocks go to next).
        bool redirect (juce::AudioIODeviceCallback* next, int timeoutMs);
        void setDevice (juce::AudioIODevice* device) noexcept { outer.store (device); }

        // Whether a block of any of the rack's audio threads is stuck.
        bool isAnyBlockStuck() const noexcept { return stuckMark.isAnyBlockStuck(); }

        void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                               float* const* outputChannelData, int numOutputChannels,
                                               int numSamples,
                                               const juce::AudioIODeviceCallbackContext& context) override;
        void audioDeviceAboutToStart (juce::AudioIODevice*) override;
        void audioDeviceStopped() override;
        void audioDeviceError (const juce::String& errorMessage) override;

    private:
        bool passOn (const float* const* inputChannelData, int numInputChannels, float* const* outputChannelData,
                     int numOutputChannels, int numSamples, const juce::AudioIODeviceCallbackContext& context);

        juce::CriticalSection lock;
        StuckBlockCount::Mark stuckMark;
        std::atomic<juce::AudioIODeviceCallback*> target { nullptr };
        std::atomic<juce::AudioIODevice*> outer { nullptr };
    };

    // Tells the listeners of the rack's JACK type (the device manager), on
    // the message thread, that a device's connections changed; it may
    // outlive that type inside a device the call thread still holds.
    //
    // The framework's device reads its connections back as it opens and
    // tells its type from inside the opening, so the manager takes in the
    // channels it passes before the opening returns. Opening on the call
    // thread, that notice is held while the caller waits and told on the
    // caller's thread once the opening returned, in the same order.
    class ListChange final : public juce::AudioIODeviceType::Listener,
                             public std::enable_shared_from_this<ListChange>
    {
    public:
        explicit ListChange (JackDeviceType& rackType) : type (&rackType) {}

        // The rack's type is going; nothing is told any more.
        void typeGone() noexcept { type = nullptr; }

        // Notices are held from here until releaseHeld(), which tells the
        // one that came meanwhile, if any. Message thread.
        void hold();
        void releaseHeld();

        void audioDeviceListChanged() override;

    private:
        void tell();

        JackDeviceType* type;
        std::mutex mutex;
        bool holding = false, held = false;
    };

    // The framework's objects behind one device: a JACK type of its own (its
    // devices call back into the type that made them) with its listener, the
    // device, and the forwarder the device calls; the device goes first.
    struct Framework
    {
        explicit Framework (std::shared_ptr<StuckBlockCount> stuckBlocks) : forwarder (std::move (stuckBlocks)) {}

        Forwarder forwarder;
        std::shared_ptr<ListChange> typeListener;
        std::unique_ptr<juce::AudioIODeviceType> type;
        std::unique_ptr<juce::AudioIODevice> device;
    };

    JackDevice (const juce::String& outputName, const juce::String& inputName, std::shared_ptr<DeviceCallThread> calls,
                std::shared_ptr<Framework> framework);
    ~JackDevice() override;

    // A device that opens nothing, made while a block of the rack's audio
    // is stuck: that block holds the locks a device that started would wait
    // for before its first block. Its last error says so.
    static JackDevice* refusedWhileABlockIsStuck (const juce::String& outputName, const juce::String& inputName,
                                                  std::shared_ptr<DeviceCallThread> calls,
                                                  std::shared_ptr<StuckBlockCount> stuckBlocks);

    const juce::String inputName, outputName;

    juce::StringArray getOutputChannelNames() override;
    juce::StringArray getInputChannelNames() override;
    juce::Array<double> getAvailableSampleRates() override;
    juce::Array<int> getAvailableBufferSizes() override;
    int getDefaultBufferSize() override;

    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double sampleRate,
                       int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override;
    void start (juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    bool isPlaying() override;
    juce::String getLastError() override { return lastError; }

    int getCurrentBufferSizeSamples() override;
    double getCurrentSampleRate() override;
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override;
    juce::BigInteger getActiveInputChannels() const override;
    int getOutputLatencyInSamples() override;
    int getInputLatencyInSamples() override;
    int getXRunCount() const noexcept override;

private:
    // The framework's device while it is in reach; null once lost.
    juce::AudioIODevice* reachable() const noexcept;
    juce::String refuseWhileABlockIsStuck();

    std::shared_ptr<DeviceCallThread> calls;
    std::shared_ptr<Framework> framework;
    bool lost = false;
    bool opened = false;
    juce::AudioIODeviceCallback* callback = nullptr;
    juce::String lastError;

    JUCE_DECLARE_NON_COPYABLE (JackDevice)
};
} // namespace zq::platform
