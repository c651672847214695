#include "harness/JackServer.h"

#include "harness/ChildLaunch.h"
#include "harness/MachineLock.h"
#include "harness/PrivateSharedMemoryFolder.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <jack/jack.h>

#include <sys/wait.h>
#include <unistd.h>

namespace zq::test
{
namespace
{
std::string uniqueServerName()
{
    static std::atomic<int> counter { 0 };
    return "zqtest-" + std::to_string (getpid()) + "-" + std::to_string (counter++);
}

pid_t spawn (const std::vector<std::string>& args)
{
    ChildLaunch launch;
    launch.args = args;
    launch.environment = { { "JACK_NO_AUDIO_RESERVATION", "1" } };
    // jackd is chatty; the tests read its state through libjack instead.
    if (std::getenv ("ZQ_JACKD_VERBOSE") == nullptr)
        launch.standardOutput = launch.standardError = ChildLaunch::nowhere;
    // Asked to end, the server removes its shared-memory files and its place
    // in JACK's registry.
    launch.endSignal = SIGTERM;
    return launch.start();
}

// One test process with JACK servers at a time on this machine. JACK has
// machine-wide limits that parallel test processes run into: at most eight
// servers, and client sockets named after the client alone (see
// uniqueClientName) while the framework's device and scan clients have the
// same names in every process; a collision fails the open and can leave the
// process's libjack unable to open that client again. The servers of one
// process share the lock. A process with a /dev/shm of its own (see
// PrivateSharedMemoryFolder) has its own JACK and takes no turn.
MachineLock& machineJackLock()
{
    static MachineLock lock ("/tmp/zq-jack-tests.lock");
    return lock;
}

// The bound of this process's hold: the tests' longest, unless a program
// run by hand said it needs longer.
double holdBoundSeconds = 0;

void takeJackTurn (double waitSeconds)
{
    if (! PrivateSharedMemoryFolder::isPrivate())
        machineJackLock().acquire (waitSeconds, holdBoundSeconds > 0 ? holdBoundSeconds : JackServer::lockHoldSeconds());
}

void endJackTurn()
{
    if (! PrivateSharedMemoryFolder::isPrivate())
        machineJackLock().release();
}

} // namespace

// Set by the build below every test's CTest time-out (ZQ_JACK_LOCK_WAIT, see
// tests/CMakeLists.txt), so that a wait ends in the lock's message rather
// than in a silent kill; ZQ_JACK_LOCK_WAIT_SECONDS overrides it for a run by
// hand.
double JackServer::lockWaitSeconds()
{
    const char* text = std::getenv ("ZQ_JACK_LOCK_WAIT_SECONDS");
    const double seconds = text != nullptr ? std::atof (text) : 0.0;
    return seconds > 0 ? seconds : (double) ZQ_JACK_LOCK_WAIT;
}

// Set by the build (ZQ_JACK_LOCK_LONGEST_HOLD, see tests/CMakeLists.txt).
double JackServer::lockHoldSeconds()
{
    return (double) ZQ_JACK_LOCK_LONGEST_HOLD;
}

void JackServer::holdTheLockFor (double seconds)
{
    holdBoundSeconds = seconds;
}

// JACK names a client's notification socket after the client alone, not
// after its server, in one folder for the whole machine: two processes that
// open clients of the same name at the same moment, even on different
// servers, collide and one of the opens fails. Test clients therefore carry
// the process id.
std::string uniqueClientName (const std::string& base)
{
    return base + "-" + std::to_string (getpid());
}

JackServer::JackServer (int sampleRate, int blockSize, int physicalChannels, bool realtime, int captureChannels)
    : serverName (uniqueServerName()), rate (sampleRate), period (blockSize), channels (physicalChannels),
      capture (captureChannels < 0 ? physicalChannels : captureChannels), realtimeScheduling (realtime)
{
    setenv ("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
    takeJackTurn (lockWaitSeconds());

    // JACK runs at most eight servers on one machine ("Too many servers
    // already active"), and test processes that run at the same time each
    // start their own: wait for a free place rather than fail at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (90);
    for (unsigned attempt = 0;; ++attempt)
    {
        if (start())
            return;
        if (std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for (std::chrono::milliseconds (200 + (getpid() * 7 + attempt * 131) % 800));
    }
    endJackTurn();
    throw std::runtime_error ("jackd did not start: " + serverName);
}

JackServer::~JackServer()
{
    for (int tries = 0; registryEntryLeft && tries < 3; ++tries)
        start();
    stop();
    endJackTurn();
}

bool JackServer::start()
{
    if (pid > 0)
        return true;

    pid = spawn ({ "jackd", realtimeScheduling ? "--realtime" : "--no-realtime", "-n", serverName, "-d", "dummy",
                   "-r", std::to_string (rate), "-p", std::to_string (period),
                   "-C", std::to_string (capture), "-P", std::to_string (channels) });
    if (pid > 0 && waitUntilReady())
    {
        registryEntryLeft = false;
        return true;
    }

    kill();
    return false;
}

bool JackServer::waitUntilReady() const
{
    // Ready means a client can connect and sees the server's own ports, the
    // device the tests open; on a loaded machine that can take a while.
    // libjack's complaints about the not-yet-running server are muted.
    jack_set_error_function ([] (const char*) {});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    while (std::chrono::steady_clock::now() < deadline)
    {
        int exitStatus = 0;
        if (waitpid (pid, &exitStatus, WNOHANG) == pid)
            return false; // the server died while starting

        jack_status_t status {};
        if (auto* probe = jack_client_open (uniqueClientName ("zqprobe").c_str(),
                                            (jack_options_t) (JackServerName | JackNoStartServer), &status,
                                            serverName.c_str()))
        {
            int systemPorts = 0;
            if (const char** ports = jack_get_ports (probe, "^system:", nullptr, 0))
            {
                while (ports[systemPorts] != nullptr)
                    ++systemPorts;
                jack_free (ports);
            }
            jack_client_close (probe);
            if (systemPorts >= capture + channels)
                return true;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    return false;
}

void JackServer::stop()
{
    if (pid <= 0)
        return;

    // A clean stop lets jackd remove its shared-memory files.
    ::kill (pid, SIGTERM);
    for (int i = 0; i < 100; ++i)
    {
        int status = 0;
        if (waitpid (pid, &status, WNOHANG) == pid)
        {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    kill();
}

void JackServer::kill()
{
    if (pid <= 0)
        return;

    ::kill (pid, SIGKILL);
    int status = 0;
    waitpid (pid, &status, 0);
    pid = -1;
    registryEntryLeft = true;
}
} // namespace zq::test
