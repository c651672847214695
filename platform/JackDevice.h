#pragma once

#include "platform/DeviceCallThread.h"
#include "platform/JackClient.h"
#include "platform/ServerBlockSize.h"
#include "platform/StuckBlockCount.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <memory>

namespace zq::platform
{

// The rack's JACK device: one client of the rack's own (JackClient) with a
// fixed port for every channel of the interface, each passed at its own
// index whatever is connected outside. A connection another program makes
// or removes changes nothing here: no restart, no new channel count. What
// the device itself changes, it changes on the message thread, which looks
// at what the server told the client on a timer of its own: a block size
// the server changed while running is taken as a new start of the callback
// (logged), so the rack is prepared for it; a server that shut down stops it.
//
// Every call that may wait on the server is made on the device call thread
// (see DeviceCallThread): making the client waits there a bounded time, as
// does opening (which activates the client and connects its ports); closing
// the client is handed there without waiting. Closing the device keeps the
// client in the server's graph with every connection, its own and those of
// other programs, so a reopen (another block size asked, channels ticked
// otherwise) cuts no patch made outside. The questions the device answers
// from the client's own memory (channel names, rate, block size, latency)
// are asked directly.
//
// The block size is the server's, and any of its clients may ask it for
// another (as jack_bufsize does). The device offers the server's size and
// the powers of two the rack runs at; opened again with another of them (a
// pick on the Audio page), or asked for one while it runs on (the engine's
// limits, which spares the rack a second preparation for the size it runs
// already), it asks the server for it on the device call thread, and the
// message thread never waits for the answer: the server starts every client anew at the size it took, which
// this device follows as it follows a change made outside, and a size it did
// not take is told through ServerBlockSize. A device made anew (at start-up,
// after a lost server came back) takes the server as it runs: the size it is
// opened with then comes from a set-up stored at another time, not from a
// pick.
//
// Stopping waits for a block that is inside the callback a bounded time
// only: a block held by a plug-in that does not return is not waited for,
// and the callback is then not told it stopped (the device manager's lock
// that it would take is the one that block holds). No device opens while a
// block of the rack's audio is stuck, or has been inside for that bound.
//
// Once a call of this device did not return in time the device counts as
// lost: it reports itself closed and refuses to open, and its client stays
// with the call thread, which closes it if the call ever returns.
class JackDevice final : public juce::AudioIODevice,
                         public ServerBlockSize,
                         private juce::Timer
{
public:
    // The block sizes offered besides the server's own: the powers of two
    // (the sizes libjack takes) that the rack runs at live.
    static constexpr int smallestOfferedBlockSize = 32;
    static constexpr int largestOfferedBlockSize = 256;

    // How long stopping waits for a block inside the callback.
    static constexpr int stopBoundMs = 250;

    // How long opening a client, and activating it, may take before the
    // server counts as not answering. Each waits for the server's next
    // cycles, and a server whose cycles run late (a loaded machine, a client
    // that holds them) takes seconds and still answers.
    static constexpr int openBoundMs = 8000;

    // What the client passes its blocks to: it passes them on to whichever
    // callback this device has been started with, and gives silence while
    // none is, or while the callback is being changed.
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

        // Whether a block of any of the rack's audio threads is stuck.
        bool isAnyBlockStuck() const noexcept { return stuckMark.isAnyBlockStuck(); }
        // See StuckBlockCount::blocksLeaveWithin.
        bool blocksLeaveWithin (int boundMs) const { return stuckMark.blocksLeaveWithin (boundMs); }

        void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                               float* const* outputChannelData, int numOutputChannels,
                                               int numSamples,
                                               const juce::AudioIODeviceCallbackContext& context) override;
        // The client tells its starts and stops to nobody: the device
        // tells its callback itself.
        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}

    private:
        bool passOn (const float* const* inputChannelData, int numInputChannels, float* const* outputChannelData,
                     int numOutputChannels, int numSamples, const juce::AudioIODeviceCallbackContext& context);

        juce::CriticalSection lock;
        StuckBlockCount::Mark stuckMark;
        std::atomic<juce::AudioIODeviceCallback*> target { nullptr };
    };

    // The server's answer to the last block size asked, written by the
    // device call thread: which request it answers, and whether the server
    // took it.
    struct BlockSizeAnswer
    {
        std::atomic<int> request { 0 };
        std::atomic<bool> taken { false };
    };

    // The objects behind one device: the forwarder the client calls, where
    // the server's answer to a block size asked lands, and the client, which
    // goes first.
    struct Client
    {
        explicit Client (std::shared_ptr<StuckBlockCount> stuckBlocks) : forwarder (std::move (stuckBlocks)) {}

        Forwarder forwarder;
        BlockSizeAnswer blockSizeAnswer;
        std::unique_ptr<JackClient> jack;
    };

    // How often the message thread looks at what the server told the client
    // (a new block size, a shut-down).
    static constexpr int serverEventsLookMs = 50;

    JackDevice (const juce::String& outputName, const juce::String& inputName, std::shared_ptr<DeviceCallThread> calls,
                std::shared_ptr<Client> client);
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

    bool askForBlockSize (int size) override;
    int blockSizeAsked() const override { return askedBlockSize; }
    int takeBlockSizeRefused() override;

private:
    // The client while it is in reach; null once lost or shut down.
    JackClient* reachable() const noexcept;
    juce::String refuseWhileABlockIsStuck();
    // Changes the callback blocks go to; false when a block stayed inside
    // the old one past the bound.
    bool redirectTo (juce::AudioIODeviceCallback* next);
    // Message thread, on the timer: what the server told the client since.
    void timerCallback() override;
    void takeServerEvents();
    // The size the device is heading for: the one asked, else the server's.
    int blockSizeWanted (JackClient& jack) const;
    bool isSizeFromBeforeTheServersChange (int size) const;
    void askServerForBlockSize (int size, int running);

    std::shared_ptr<DeviceCallThread> calls;
    std::shared_ptr<Client> client;
    bool lost = false;
    bool opened = false;
    bool everOpened = false;
    bool serverGone = false;
    // The block size asked of the server and not settled yet, with its
    // number; when the server said yes without running it yet, since when.
    int askedBlockSize = 0;
    int blockSizeRequest = 0;
    bool yesSeen = false;
    juce::uint32 yesSeenMs = 0;
    int knownBlockSize = 0;
    // The size the server ran before its last change, and when the device
    // saw the change: for a while after it, the device manager's set-up may
    // still carry that size into a reopen made for another reason.
    int sizeBeforeServerChange = 0;
    juce::uint32 serverChangeSeenMs = 0;
    juce::AudioIODeviceCallback* callback = nullptr;
    juce::String lastError;

    JUCE_DECLARE_NON_COPYABLE (JackDevice)
};
} // namespace zq::platform
