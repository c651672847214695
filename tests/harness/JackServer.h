#pragma once

#include <string>
#include <sys/types.h>

namespace zq::test
{
// A JACK client name for this test process: base and the process id.
std::string uniqueClientName (const std::string& base);

// A private jackd with the dummy backend: a real server calling back in real
// time, with no sound card. Each instance has a unique server name, and the
// constructor points JACK_DEFAULT_SERVER at it so JUCE's JACK device and the
// test client of this process find it. The server is stopped by the
// destructor, also when a test fails. It runs with real-time scheduling
// where the machine grants it (and without where it does not), as a show's
// server does: its periods then come as evenly as a real device's while
// other tests load the machine, and its clients' process threads, the
// rack's audio callback among them, get the server's priority.
class JackServer
{
public:
    // captureChannels: the interface's inputs when they differ from its
    // outputs (physicalChannels), 0 for an interface that only plays.
    JackServer (int sampleRate = 48000, int blockSize = 128, int physicalChannels = 8, bool realtime = true,
                int captureChannels = -1);
    ~JackServer();

    // Starts the server again under the same name (after kill()).
    bool start();
    // Ends the server at once, as a crashing or unplugged device would. A
    // server ended this way keeps its place in JACK's machine-wide registry
    // (at most eight servers), which only a server of the same name takes
    // back: the destructor starts and stops it once more when it was not
    // started again.
    void kill();
    // Ends the server cleanly.
    void stop();
    bool isRunning() const { return pid > 0; }

    const std::string& name() const { return serverName; }
    pid_t processId() const { return pid; }
    int sampleRate() const { return rate; }
    int blockSize() const { return period; }

    // How long a new server waits for the machine-wide lock, which other
    // tests may hold, before it fails saying so. A test that starts a child
    // process with a server gives the child at least this long.
    static double lockWaitSeconds();
    // The longest a test process may hold that lock, from its first server
    // to the end of its last: the wait above is sized from it. A process
    // that holds it longer (a test that hangs) is ended, saying so, and the
    // next in line gets the lock.
    static double lockHoldSeconds();
    // For a program run by hand whose servers run longer than that (a soak
    // run of many minutes): the bound of this process's hold instead, said
    // before its first server starts. Tests never call it.
    static void holdTheLockFor (double seconds);

private:
    bool waitUntilReady() const;

    std::string serverName;
    int rate;
    int period;
    int channels;
    int capture;
    bool realtimeScheduling;
    pid_t pid = -1;
    bool registryEntryLeft = false;

    JackServer (const JackServer&) = delete;
    JackServer& operator= (const JackServer&) = delete;
};
} // namespace zq::test
