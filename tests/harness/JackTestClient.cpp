/*
 * Plays signals from its own JACK ports and records its inputs, all inside the server's process
 * callback. The test thread hands signals over through a mutex that the callback only tries, and
 * starts and waits for recordings through atomics that the callback clears. All buffers are sized
 * in the constructor, so the callback never allocates. A frame clock, advanced after each block,
 * stamps when a recording and a new signal began.
 */
#include "harness/JackTestClient.h"

#include "harness/JackServer.h"

#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

namespace zq::test
{
JackTestClient::JackTestClient (const std::string& serverName, int numOutputs, int numInputs,
                                double recordSeconds)
{
    jack_status_t status {};
    // JackNoStartServer makes the open fail, instead of starting a server of its own, when the
    // named server is not running.
    client = jack_client_open (uniqueClientName ("zqtestclient").c_str(), (jack_options_t) (JackServerName | JackNoStartServer),
                               &status, serverName.c_str());
    if (client == nullptr)
        throw std::runtime_error ("cannot open a JACK client on " + serverName);

    for (int i = 0; i < numOutputs; ++i)
        outputs.push_back (jack_port_register (client, ("out_" + std::to_string (i + 1)).c_str(),
                                               JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
    for (int i = 0; i < numInputs; ++i)
        inputs.push_back (jack_port_register (client, ("in_" + std::to_string (i + 1)).c_str(),
                                              JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));

    pending.resize ((size_t) numOutputs);
    hasPending.assign ((size_t) numOutputs, false);
    playing.resize ((size_t) numOutputs);
    // The recording length in frames at the server's rate: 4 s at 48000 Hz gives 192000 frames,
    // allocated now for each input so that recording only copies.
    recordLength = (size_t) (recordSeconds * jack_get_sample_rate (client));
    recordings.assign ((size_t) numInputs, std::vector<float> (recordLength, 0.0f));

    // The callback is set before activation, which starts the calls. A failed activation closes
    // the client here because the destructor does not run after a throw.
    jack_set_process_callback (client, &JackTestClient::processCallback, this);
    if (jack_activate (client) != 0)
    {
        jack_client_close (client);
        throw std::runtime_error ("cannot activate the JACK test client");
    }
}

JackTestClient::~JackTestClient()
{
    // Deactivating first stops the callback before the client closes and before the members it
    // reads are destroyed.
    jack_deactivate (client);
    jack_client_close (client);
}

int JackTestClient::sampleRate() const { return (int) jack_get_sample_rate (client); }
int JackTestClient::blockSize() const { return (int) jack_get_buffer_size (client); }

std::string JackTestClient::outputPort (int index) const { return jack_port_name (outputs.at ((size_t) index)); }
std::string JackTestClient::inputPort (int index) const { return jack_port_name (inputs.at ((size_t) index)); }

std::vector<std::string> JackTestClient::findPorts (const std::string& pattern, bool wantOutputs) const
{
    std::vector<std::string> result;
    // jack_get_ports gives a null-terminated array for the caller to free, or null when nothing
    // matches, which leaves the result empty.
    if (const char** names = jack_get_ports (client, pattern.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                             wantOutputs ? JackPortIsOutput : JackPortIsInput))
    {
        for (int i = 0; names[i] != nullptr; ++i)
            result.emplace_back (names[i]);
        jack_free (names);
    }
    return result;
}

bool JackTestClient::disconnect (const std::string& source, const std::string& destination)
{
    return jack_disconnect (client, source.c_str(), destination.c_str()) == 0;
}

bool JackTestClient::connect (const std::string& source, const std::string& destination)
{
    const int rc = jack_connect (client, source.c_str(), destination.c_str());
    // EEXIST, a connection already made, counts as made, but it is still waited for until the
    // server runs it.
    if (rc != 0 && rc != EEXIST)
        return false;

    // The server answers at once but puts the connection into the graph it
    // runs only at the start of a cycle whose previous cycle every client
    // finished; on a loaded machine that can be many cycles later, and a
    // recording started before then hears nothing. The running graph is what
    // jack_port_connected_to reads.
    if (jack_port_by_name (client, source.c_str()) == nullptr)
        return false;
    // Polls the running graph every 2 ms for up to 20 s. The source check just above returns false
    // at once for a port the server does not know, which would otherwise poll the full 20 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    while (! runsConnection (source, destination))
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return true;
}

bool JackTestClient::runsConnection (const std::string& source, const std::string& destination) const
{
    const auto* port = jack_port_by_name (client, source.c_str());
    return port != nullptr && jack_port_connected_to (port, destination.c_str());
}

void JackTestClient::setSignal (int output, std::vector<float> samples, bool loop)
{
    std::lock_guard<std::mutex> guard (signalLock);
    // Replaces any signal not yet taken up. The callback swaps it in at the start of its next
    // block that gets the lock, playing from position 0.
    pending.at ((size_t) output) = Playback { std::move (samples), loop, 0 };
    hasPending.at ((size_t) output) = true;
}

void JackTestClient::startRecording()
{
    // Frames are reset before the flag is raised, so the first block that sees the flag records
    // from frame 0 and stamps recordStartedAt.
    recordedFrames = 0;
    recording = true;
}

bool JackTestClient::waitForRecording (double timeoutSeconds)
{
    const auto deadline = std::chrono::steady_clock::now()
                          + std::chrono::milliseconds ((long long) (timeoutSeconds * 1000));
    // Polls every 10 ms. Returns true once the callback cleared the flag at the full length, and
    // false at the time-out while recording goes on.
    while (recording.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    return ! recording.load();
}

std::vector<float> JackTestClient::recorded (int input) const
{
    const auto& r = recordings.at ((size_t) input);
    return { r.begin(), r.begin() + (long) std::min (recordedFrames.load(), r.size()) };
}

float JackTestClient::recordedPeak (int input) const
{
    float peak = 0.0f;
    for (const float sample : recorded (input))
        peak = std::isfinite (sample) ? std::max (peak, std::abs (sample)) : std::numeric_limits<float>::infinity();
    return peak;
}

int JackTestClient::processCallback (unsigned int frames, void* self)
{
    static_cast<JackTestClient*> (self)->process (frames);
    return 0;
}

void JackTestClient::stallNextBlocks (int blocks, int millisecondsEach)
{
    stallMilliseconds = millisecondsEach;
    blocksToStall = blocks;
}

void JackTestClient::process (unsigned int frames)
{
    ++callbacks;

    // A test client may do what a real-time callback must never do.
    if (blocksToStall.load() > 0)
    {
        --blocksToStall;
        std::this_thread::sleep_for (std::chrono::milliseconds (stallMilliseconds.load()));
    }

    // try_lock keeps the real-time thread from waiting on setSignal: while the test thread holds
    // the lock, the new signal is taken up a block later.
    if (signalLock.try_lock())
    {
        for (size_t i = 0; i < pending.size(); ++i)
        {
            if (hasPending[i])
            {
                std::swap (playing[i], pending[i]);
                hasPending[i] = false;
                // Stamped with this block's first frame, as recordStartedAt is, so
                // signalStartOffset counts frames: a recording begun at frame 1280 and a signal at
                // 1536 give 256.
                signalStartedAt = frameClock.load();
            }
        }
        signalLock.unlock();
    }

    for (size_t i = 0; i < outputs.size(); ++i)
    {
        auto* out = static_cast<float*> (jack_port_get_buffer (outputs[i], frames));
        auto& p = playing[i];
        for (unsigned int n = 0; n < frames; ++n)
        {
            // A looping signal wraps to its start. A finished one-shot signal, or an output never
            // given one, plays zeros.
            if (p.position >= p.samples.size() && p.loop && ! p.samples.empty())
                p.position = 0;
            out[n] = p.position < p.samples.size() ? p.samples[p.position++] : 0.0f;
        }
    }

    if (recording.load())
    {
        if (recordedFrames.load() == 0)
            recordStartedAt = frameClock.load();

        const size_t start = recordedFrames.load();
        // The last block is cut to the frames left: with 192000 to record and 191900 done, a
        // 128-frame block copies 100, and recording then stops.
        const size_t count = std::min ((size_t) frames, recordLength - start);
        for (size_t i = 0; i < inputs.size(); ++i)
        {
            const auto* in = static_cast<const float*> (jack_port_get_buffer (inputs[i], frames));
            std::copy (in, in + count, recordings[i].begin() + (long) start);
        }
        recordedFrames = start + count;
        if (recordedFrames.load() >= recordLength)
            recording = false;
    }

    // The clock advances after the block, so stamps taken within it name its first frame.
    frameClock += frames;
}
} // namespace zq::test
