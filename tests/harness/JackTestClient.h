#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace zq::test
{
// A plain libjack client for end-to-end tests: it plays a known signal from
// its own output ports and records what reaches its input ports, straight
// from the server's real-time thread.
class JackTestClient
{
public:
    // Opens a client on the named server with the given numbers of ports
    // ("out_1".., "in_1"..). Throws when the server cannot be reached.
    JackTestClient (const std::string& serverName, int numOutputs, int numInputs,
                    double recordSeconds = 4.0);
    ~JackTestClient();

    int sampleRate() const;
    int blockSize() const;

    // Full port names (client:port) of this client's ports.
    std::string outputPort (int index) const;
    std::string inputPort (int index) const;

    // Lists ports of other clients that match a pattern (see jack_get_ports).
    std::vector<std::string> findPorts (const std::string& pattern, bool outputs) const;

    // Connects two ports and returns once the server runs the connection
    // (false if it refused, or did not run it within 20 s).
    bool connect (const std::string& source, const std::string& destination);
    // Disconnects two ports as a patchbay would (false if the server refused).
    bool disconnect (const std::string& source, const std::string& destination);
    // Whether the graph the server runs connects the two ports (a connection
    // made joins it only at the start of a later cycle).
    bool runsConnection (const std::string& source, const std::string& destination) const;

    // The signal played on one output, looped; replaced atomically between blocks.
    void setSignal (int output, std::vector<float> samples, bool loop);

    // Starts recording every input from the next block on, for up to the
    // recording length; waits until the length is reached or the timeout ends.
    void startRecording();
    bool waitForRecording (double timeoutSeconds);
    std::vector<float> recorded (int input) const;
    // The loudest sample one input recorded; a sample that is not finite
    // counts as infinitely loud, so that a NaN never passes for silence.
    float recordedPeak (int input) const;

    // The position, in samples from the start of recording, at which the
    // signal playing began.
    long long signalStartOffset() const { return signalStartedAt.load() - recordStartedAt.load(); }

    // Calls of the real-time callback so far.
    long long callbackCount() const { return callbacks.load(); }

    // Makes the server miss its deadlines: each of the next blocks is held
    // for this long inside the real-time callback, as a client far too slow
    // for the period holds it. The server reports every block it missed to
    // all its clients as a dropout (xrun).
    void stallNextBlocks (int blocks, int millisecondsEach);

private:
    struct Playback
    {
        std::vector<float> samples;
        bool loop = false;
        size_t position = 0;
    };
    static int processCallback (unsigned int frames, void* self);
    void process (unsigned int frames);

    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> outputs, inputs;
    std::mutex signalLock; // the real-time side only ever tries it
    std::vector<Playback> pending;
    std::vector<bool> hasPending;
    std::vector<Playback> playing;
    std::vector<std::vector<float>> recordings;
    size_t recordLength = 0;
    std::atomic<size_t> recordedFrames { 0 };
    std::atomic<bool> recording { false };
    std::atomic<long long> frameClock { 0 };
    std::atomic<long long> recordStartedAt { 0 };
    std::atomic<long long> signalStartedAt { 0 };
    std::atomic<long long> callbacks { 0 };
    std::atomic<int> blocksToStall { 0 };
    std::atomic<int> stallMilliseconds { 0 };
};
} // namespace zq::test
