#pragma once

#include "platform/JackLibrary.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <memory>
#include <vector>

namespace zq::platform
{
// The rack's client on the JACK server, with one port for every port of the
// interface it was made for: "in_<n>" for each capture port of the input
// side, "out_<n>" for each playback port of the output side, in the
// interface's channel order (JackPortOrder), registered once, when the
// client is made, and kept until it is closed.
//
// Each block passes the channels the device was opened with, in port order,
// whatever is connected to them outside: an input port without a connection
// reads silence, an output port without one is written as any other. The
// connections the client makes itself are those of its opening, port n to
// the interface's port n; connections made by other programs (a patchbay, a
// recorder, a monitor mix) are theirs, and the client never touches them.
// So nothing another program connects or disconnects changes what the rack
// hears, where it plays, or when it starts.
//
// Every call that may wait on the server (making, activating, connecting,
// closing) is the caller's to make away from the message thread (see
// DeviceCallThread); the questions it answers from its own memory are asked
// directly.
//
// What the server tells from its own threads (a new block size, a shut-down,
// an xrun) is only stored in atomics there, for the message thread to read
// on its own timer: libjack cancels those threads asynchronously when a
// client closes, and a cancellation that lands in code with exception
// tables (an allocation, a lock, a framework call) ends the process. No
// cancellation lands inside any callback of the client's: each holds it off
// until it is back in libjack's own code.
class JackClient
{
public:
    static constexpr const char* clientName = "ZQCorvane";

    // The server's hardware side, by client: the interfaces whose capture
    // ports can feed the rack's inputs, and those whose playback ports can
    // take its outputs. Other programs' clients (a recorder, a monitor mix)
    // are no interface, and a monitor port (which carries what is played to
    // its sink, the rack's own output among it) feeds no input. Opens a
    // client of its own: calls the server.
    struct Interfaces
    {
        juce::StringArray inputs, outputs;
    };
    static Interfaces listInterfaces();

    // The block passes to blocks from the server's thread.
    static std::unique_ptr<JackClient> open (const juce::String& inputDevice, const juce::String& outputDevice,
                                             juce::AudioIODeviceCallback& blocks);
    ~JackClient();

    // The interface's ports, by their names without the client's.
    const juce::StringArray& inputChannelNames() const noexcept { return inputNames; }
    const juce::StringArray& outputChannelNames() const noexcept { return outputNames; }

    // Activates the client until the server takes it, then passes the given
    // channels from the next block on; connects each to the interface's port
    // of the same index and disconnects the ports it connected before and no
    // longer passes. False when the server refused to activate the client:
    // nothing changed then. Calls the server.
    bool openChannels (const juce::BigInteger& inputs, const juce::BigInteger& outputs);
    // Passes no channel any more; every connection stays.
    void closeChannels() noexcept;

    // The channels passed, as opened (limited to the ports there are).
    juce::BigInteger activeInputs() const;
    juce::BigInteger activeOutputs() const;

    bool hasShutDown() const noexcept { return shutDown.load(); }
    // The block size the server last announced while the client was open
    // (libjack's buffer-size callback); 0 before it announced any.
    int announcedBlockSize() const noexcept { return (int) announcedSize.load(); }
    int blockSize() const;
    // Asks the server to run every client at this block size (what
    // jack_bufsize asks); true when the server took it. The server stops its
    // cycles for the change, tells every client the new size, and starts
    // them again: a gap in the sound. Calls the server, and waits for it.
    bool askForBlockSize (int frames);
    double sampleRate() const;
    int inputLatency() const;
    int outputLatency() const;
    // The dropouts the server told of (libjack's xrun callback) and, on
    // PipeWire's JACK, the blocks the client's process missed by its own
    // count (see countMissedCycles), together: PipeWire's libjack calls the
    // xrun callback only for its driver's own xruns, never for a cycle this
    // client missed or finished late.
    int xruns() const noexcept { return xrunCount.load() + missedCycles.load(); }

private:
    JackClient (const JackLibrary& jack, jack_client_t* client, juce::AudioIODeviceCallback& blocks);

    void registerPorts (const juce::String& inputDevice, const juce::String& outputDevice);
    jack_port_t* registerPort (int index, bool isInput);
    void connectOwn (size_t index, bool isInput, bool wanted);
    int latencyOf (const std::vector<jack_port_t*>& ports, jack_latency_callback_mode_t mode) const;
    void process (jack_nframes_t frames);
    void countMissedCycles (jack_nframes_t frames) noexcept;

    static int processCallback (jack_nframes_t frames, void* self);
    static int bufferSizeCallback (jack_nframes_t frames, void* self);
    static int xrunCallback (void* self);
    static void shutdownCallback (jack_status_t, const char*, void* self);

    const JackLibrary& jack;
    jack_client_t* const client;
    juce::AudioIODeviceCallback& blocks;

    juce::StringArray inputNames, outputNames;
    // The interface's full port names, and the client's ports of the same index.
    juce::StringArray interfaceInputs, interfaceOutputs;
    std::vector<jack_port_t*> inputPorts, outputPorts;
    // Which channels a block passes; written between blocks.
    std::unique_ptr<std::atomic<bool>[]> inputPassed, outputPassed;
    // Which of its ports the client connected to the interface itself.
    std::vector<bool> inputConnectedByUs, outputConnectedByUs;
    // The block's channel pointers, filled by the server's thread only.
    std::vector<const float*> inputChannels;
    std::vector<float*> outputChannels;

    bool activated = false;
    std::atomic<bool> shutDown { false };
    std::atomic<jack_nframes_t> announcedSize { 0 };
    std::atomic<bool> insideBlock { false };
    std::atomic<int> xrunCount { 0 };
    // Only on PipeWire's JACK: jackd's xrun callback already tells of every
    // cycle a client missed, later and from another thread, so a count of
    // its own there would count the same blocks twice.
    const bool countsMissedCycles;
    // The process thread's own: where the previous block began in the
    // server's frame time, its length, and the xrun count it saw.
    std::atomic<int> missedCycles { 0 };
    jack_nframes_t previousCycleStart = 0, previousCycleFrames = 0;
    int xrunsSeenByProcess = 0;

    JUCE_DECLARE_NON_COPYABLE (JackClient)
};
} // namespace zq::platform
