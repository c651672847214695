#include "platform/JackClient.h"

#include "platform/DeviceCallThread.h"
#include "platform/JackPortOrder.h"
#include "platform/JackServerKind.h"

#include <pthread.h>
#include <unistd.h>

#include <thread>

namespace zq::platform
{
namespace
{
constexpr const char* scanClientName = "ZQCorvaneScan";

struct PortList
{
    PortList (const JackLibrary& library, const char** names) : jack (library), ports (names) {}
    ~PortList()
    {
        if (ports != nullptr)
            jack.free (ports);
    }

    const JackLibrary& jack;
    const char** ports;
};

// libjack cancels its threads asynchronously when a client closes. A
// cancellation held off here waits until the callback has handed the thread
// back: it is acted on at libjack's next cancellation point (its wait for
// the next cycle or notification), in libjack's own code, or, where the C
// library acts on it as soon as it is let in, in that plain call, with no
// frame of the client's code below it that could turn the unwinding into a
// terminate. Neither allocates, locks or enters the kernel unless a
// cancellation is due. Neither is noexcept, nor is any callback: a
// cancellation may land before the first or act in the second, and
// unwinding through a noexcept frame ends the process.
int holdOffCancellation()
{
    int previous = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate (PTHREAD_CANCEL_DISABLE, &previous);
    return previous;
}

void letCancellationIn (int previous)
{
    pthread_setcancelstate (previous, nullptr);
}

juce::String clientOf (const juce::String& portName)
{
    return portName.upToFirstOccurrenceOf (":", false, false);
}

// A sink's monitor port carries what is played to the sink.
bool isMonitor (const juce::String& portName)
{
    return portName.fromFirstOccurrenceOf (":", false, false).startsWithIgnoreCase ("monitor");
}

// The full names of the hardware ports that feed the rack's inputs
// (capture) or take its outputs (playback), in the server's order.
juce::StringArray hardwarePorts (const JackLibrary& jack, jack_client_t* client, bool capture)
{
    juce::StringArray names;
    const PortList ports (jack, jack.get_ports (client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                                JackPortIsPhysical | (capture ? JackPortIsOutput : JackPortIsInput)));
    if (ports.ports == nullptr)
        return names;
    for (auto** port = ports.ports; *port != nullptr; ++port)
    {
        const auto name = juce::String::fromUTF8 (*port);
        if (capture && isMonitor (name))
            continue;
        if (clientOf (name) == JackClient::clientName)
            continue;
        names.add (name);
    }
    return names;
}

// One interface's ports in its channel order, which the server's listing is
// not (see JackPortOrder).
juce::StringArray portsOfClient (const juce::StringArray& ports, const juce::String& clientName)
{
    juce::StringArray names;
    if (clientName.isEmpty())
        return names;
    for (const auto& port : ports)
        if (clientOf (port) == clientName)
            names.add (port);
    return JackPortOrder::inChannelOrder (names);
}
} // namespace

JackClient::Interfaces JackClient::listInterfaces()
{
    Interfaces interfaces;
    const auto* jack = JackLibrary::get();
    if (jack == nullptr)
        return interfaces;

    // JACK names a client's socket after the client alone: a scan still
    // stuck in its server (a child ended only at its deadline) would make
    // every later scan of the same name fail, so each carries its process.
    const auto name = juce::String (scanClientName) + "-" + juce::String ((int) getpid());
    jack_status_t status {};
    auto* client = jack->client_open (name.toRawUTF8(), JackNoStartServer, &status);
    if (client == nullptr)
        return interfaces;

    for (const auto& port : hardwarePorts (*jack, client, true))
        interfaces.inputs.addIfNotAlreadyThere (clientOf (port));
    for (const auto& port : hardwarePorts (*jack, client, false))
        interfaces.outputs.addIfNotAlreadyThere (clientOf (port));
    jack->client_close (client);
    return interfaces;
}

std::unique_ptr<JackClient> JackClient::open (const juce::String& inputDevice, const juce::String& outputDevice,
                                              juce::AudioIODeviceCallback& blocks)
{
    const auto* jack = JackLibrary::get();
    if (jack == nullptr)
        return nullptr;

    jack_status_t status {};
    auto* client = jack->client_open (clientName, JackNoStartServer, &status);
    if (client == nullptr)
        return nullptr;

    std::unique_ptr<JackClient> made (new JackClient (*jack, client, blocks));
    made->registerPorts (inputDevice, outputDevice);
    jack->set_process_callback (client, processCallback, made.get());
    jack->set_buffer_size_callback (client, bufferSizeCallback, made.get());
    jack->set_xrun_callback (client, xrunCallback, made.get());
    jack->on_info_shutdown (client, shutdownCallback, made.get());
    return made;
}

JackClient::JackClient (const JackLibrary& library, jack_client_t* jackClient, juce::AudioIODeviceCallback& blockTarget)
    : jack (library), client (jackClient), blocks (blockTarget),
      countsMissedCycles (JackServerKind::ofLoadedLibrary() == JackServerKind::Kind::pipeWire)
{
}

// A server that shut down has let its clients go; closing one then would
// talk to a server that is not there.
//
// Closing a client cancels its process thread, which unwinds from wherever
// it is: a block stuck inside a plug-in would be torn out of the plug-in,
// leaving it in a state nobody can call safely again. The close waits for
// that block instead, on the call thread that closes, which counts as hung
// meanwhile (so nothing else is asked of the server).
JackClient::~JackClient()
{
    if (insideBlock.load() && ! shutDown.load())
        DeviceCallThread::tellWhatTheCallWaitsFor ("it waits for a block still inside the audio callback (a plug-in "
                                                   "that does not return?), which closing the client would tear out");
    while (insideBlock.load() && ! shutDown.load())
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    if (! shutDown.load())
        jack.client_close (client);
}

void JackClient::registerPorts (const juce::String& inputDevice, const juce::String& outputDevice)
{
    interfaceInputs = portsOfClient (hardwarePorts (jack, client, true), inputDevice);
    interfaceOutputs = portsOfClient (hardwarePorts (jack, client, false), outputDevice);

    for (const auto& port : interfaceInputs)
        inputNames.add (port.fromFirstOccurrenceOf (":", false, false));
    for (const auto& port : interfaceOutputs)
        outputNames.add (port.fromFirstOccurrenceOf (":", false, false));

    for (int i = 0; i < interfaceInputs.size(); ++i)
        inputPorts.push_back (registerPort (i, true));
    for (int i = 0; i < interfaceOutputs.size(); ++i)
        outputPorts.push_back (registerPort (i, false));

    inputPassed.reset (new std::atomic<bool>[inputPorts.size() + 1]);
    outputPassed.reset (new std::atomic<bool>[outputPorts.size() + 1]);
    for (size_t i = 0; i < inputPorts.size(); ++i)
        inputPassed[i].store (false);
    for (size_t i = 0; i < outputPorts.size(); ++i)
        outputPassed[i].store (false);
    inputConnectedByUs.assign (inputPorts.size(), false);
    outputConnectedByUs.assign (outputPorts.size(), false);
    inputChannels.assign (inputPorts.size() + 1, nullptr);
    outputChannels.assign (outputPorts.size() + 1, nullptr);
}

// A port the server refuses leaves its channel silent, which the log says
// with the channel and the interface's port it stands for.
jack_port_t* JackClient::registerPort (int index, bool isInput)
{
    const auto name = (isInput ? "in_" : "out_") + juce::String (index + 1);
    auto* port = jack.port_register (client, name.toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE,
                                     isInput ? JackPortIsInput : JackPortIsOutput, 0);
    if (port == nullptr)
        juce::Logger::writeToLog ("[AUDIO] JACK: the server refused the rack's port " + name + " ("
                                  + (isInput ? "input " : "output ") + juce::String (index + 1) + ", for "
                                  + (isInput ? interfaceInputs : interfaceOutputs)[index]
                                  + ") - that channel stays silent.");
    return port;
}

bool JackClient::openChannels (const juce::BigInteger& inputs, const juce::BigInteger& outputs)
{
    if (! activated)
    {
        activated = jack.activate (client) == 0;
        if (! activated)
            return false;
    }

    for (size_t i = 0; i < inputPorts.size(); ++i)
        inputPassed[i].store (inputPorts[i] != nullptr && inputs[(int) i]);
    for (size_t i = 0; i < outputPorts.size(); ++i)
        outputPassed[i].store (outputPorts[i] != nullptr && outputs[(int) i]);

    for (size_t i = 0; i < inputPorts.size(); ++i)
        connectOwn (i, true, inputs[(int) i]);
    for (size_t i = 0; i < outputPorts.size(); ++i)
        connectOwn (i, false, outputs[(int) i]);
    return true;
}

// Only the client's own connection of a port, to the interface's port of
// the same index, is made or taken back here.
void JackClient::connectOwn (size_t index, bool isInput, bool wanted)
{
    auto* port = isInput ? inputPorts[index] : outputPorts[index];
    auto& ours = isInput ? inputConnectedByUs : outputConnectedByUs;
    if (port == nullptr)
        return;

    const auto interfacePort = (isInput ? interfaceInputs : interfaceOutputs)[(int) index];
    const auto ownPort = juce::String::fromUTF8 (jack.port_name (port));
    const auto source = isInput ? interfacePort : ownPort;
    const auto destination = isInput ? ownPort : interfacePort;
    const bool connected = jack.port_connected_to (port, interfacePort.toRawUTF8()) != 0;

    if (wanted && ! connected)
        ours[index] = jack.connect (client, source.toRawUTF8(), destination.toRawUTF8()) == 0;
    else if (! wanted && connected && ours[index])
        ours[index] = jack.disconnect (client, source.toRawUTF8(), destination.toRawUTF8()) != 0;
    else if (wanted)
        ours[index] = ours[index] || connected;
}

void JackClient::closeChannels() noexcept
{
    for (size_t i = 0; i < inputPorts.size(); ++i)
        inputPassed[i].store (false);
    for (size_t i = 0; i < outputPorts.size(); ++i)
        outputPassed[i].store (false);
}

juce::BigInteger JackClient::activeInputs() const
{
    juce::BigInteger bits;
    for (size_t i = 0; i < inputPorts.size(); ++i)
        bits.setBit ((int) i, inputPassed[i].load());
    return bits;
}

juce::BigInteger JackClient::activeOutputs() const
{
    juce::BigInteger bits;
    for (size_t i = 0; i < outputPorts.size(); ++i)
        bits.setBit ((int) i, outputPassed[i].load());
    return bits;
}

int JackClient::blockSize() const
{
    return shutDown.load() ? 0 : (int) jack.get_buffer_size (client);
}

bool JackClient::askForBlockSize (int frames)
{
    return ! shutDown.load() && frames > 0 && jack.set_buffer_size (client, (jack_nframes_t) frames) == 0;
}

double JackClient::sampleRate() const
{
    return shutDown.load() ? 0.0 : (double) jack.get_sample_rate (client);
}

int JackClient::latencyOf (const std::vector<jack_port_t*>& ports, jack_latency_callback_mode_t mode) const
{
    int latency = 0;
    if (shutDown.load())
        return latency;
    for (auto* port : ports)
    {
        if (port == nullptr)
            continue;
        jack_latency_range_t range {};
        jack.port_get_latency_range (port, mode, &range);
        latency = juce::jmax (latency, (int) range.max);
    }
    return latency;
}

int JackClient::inputLatency() const
{
    return latencyOf (inputPorts, JackCaptureLatency);
}

int JackClient::outputLatency() const
{
    return latencyOf (outputPorts, JackPlaybackLatency);
}

// Each cycle of the server begins one block after the previous in its frame
// time: a cycle that begins further on follows cycles this client never
// ran, whose blocks went out empty. PipeWire's libjack tells of them no
// other way (jackd does, by the xrun callback, so there this counts
// nothing). A cycle the server already told of as an xrun is not counted
// twice, nor is a jump of seconds (a server that stood still, freewheeling
// or restarted) taken for blocks lost one by one, nor a frame time that
// stands still (a driver that keeps none).
void JackClient::countMissedCycles (jack_nframes_t frames) noexcept
{
    if (! countsMissedCycles)
        return;
    const jack_nframes_t start = jack.last_frame_time (client);
    const jack_nframes_t step = start - previousCycleStart;
    const jack_nframes_t expected = previousCycleFrames;
    const int told = xrunCount.load (std::memory_order_relaxed);
    const bool toldAlready = told != xrunsSeenByProcess;
    previousCycleStart = start;
    previousCycleFrames = frames;
    xrunsSeenByProcess = told;

    constexpr jack_nframes_t longestGap = 1u << 16;
    if (expected == 0 || step <= expected || step > longestGap || toldAlready)
        return;
    missedCycles.fetch_add ((int) ((step - expected + expected / 2) / expected), std::memory_order_relaxed);
}

void JackClient::process (jack_nframes_t frames)
{
    countMissedCycles (frames);
    int numInputs = 0, numOutputs = 0;
    for (size_t i = 0; i < inputPorts.size(); ++i)
        if (inputPassed[i].load (std::memory_order_relaxed))
            if (auto* buffer = static_cast<const float*> (jack.port_get_buffer (inputPorts[i], frames)))
                inputChannels[(size_t) numInputs++] = buffer;

    for (size_t i = 0; i < outputPorts.size(); ++i)
    {
        auto* buffer = static_cast<float*> (jack.port_get_buffer (outputPorts[i], frames));
        if (buffer == nullptr)
            continue;
        if (outputPassed[i].load (std::memory_order_relaxed))
            outputChannels[(size_t) numOutputs++] = buffer;
        else
            juce::FloatVectorOperations::clear (buffer, (int) frames);
    }

    if (numInputs + numOutputs == 0)
        return;
    insideBlock.store (true);
    blocks.audioDeviceIOCallbackWithContext (inputChannels.data(), numInputs, outputChannels.data(), numOutputs,
                                             (int) frames, {});
    insideBlock.store (false);
}

// Each callback runs on one of libjack's threads (the process thread, or the
// notification thread that also tells of a new block size, an xrun and a
// shut-down; a cycle that fails tells of the shut-down on the process
// thread) and holds off their cancellation while it runs. Apart from the
// block, each only stores into an atomic.
int JackClient::processCallback (jack_nframes_t frames, void* self)
{
    const int cancellation = holdOffCancellation();
    static_cast<JackClient*> (self)->process (frames);
    letCancellationIn (cancellation);
    return 0;
}

int JackClient::bufferSizeCallback (jack_nframes_t frames, void* self)
{
    const int cancellation = holdOffCancellation();
    static_cast<JackClient*> (self)->announcedSize.store (frames);
    letCancellationIn (cancellation);
    return 0;
}

int JackClient::xrunCallback (void* self)
{
    const int cancellation = holdOffCancellation();
    static_cast<JackClient*> (self)->xrunCount.fetch_add (1);
    letCancellationIn (cancellation);
    return 0;
}

void JackClient::shutdownCallback (jack_status_t, const char*, void* self)
{
    const int cancellation = holdOffCancellation();
    static_cast<JackClient*> (self)->shutDown.store (true);
    letCancellationIn (cancellation);
}
} // namespace zq::platform
