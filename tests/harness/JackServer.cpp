#include "harness/JackServer.h"

#include <atomic>
#include <chrono>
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
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (const_cast<char*> (a.c_str()));
    argv.push_back (nullptr);

    const pid_t child = fork();
    if (child == 0)
    {
        // jackd is chatty; the tests read its state through libjack instead.
        if (std::getenv ("ZQ_JACKD_VERBOSE") == nullptr)
        {
            freopen ("/dev/null", "w", stdout);
            freopen ("/dev/null", "w", stderr);
        }
        setenv ("JACK_NO_AUDIO_RESERVATION", "1", 1);
        execvp (argv[0], argv.data());
        _exit (127);
    }
    return child;
}

} // namespace

JackServer::JackServer (int sampleRate, int blockSize, int physicalChannels)
    : serverName (uniqueServerName()), rate (sampleRate), period (blockSize), channels (physicalChannels)
{
    setenv ("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
    if (! start())
        throw std::runtime_error ("jackd did not start: " + serverName);
}

JackServer::~JackServer()
{
    stop();
}

bool JackServer::start()
{
    if (pid > 0)
        return true;

    pid = spawn ({ "jackd", "--no-realtime", "-n", serverName, "-d", "dummy",
                   "-r", std::to_string (rate), "-p", std::to_string (period),
                   "-C", std::to_string (channels), "-P", std::to_string (channels) });
    if (pid > 0 && waitUntilReady())
        return true;

    kill();
    return false;
}

bool JackServer::waitUntilReady() const
{
    // Ready means a client can connect; on a loaded machine that can take a
    // while. libjack's complaints about the not-yet-running server are muted.
    jack_set_error_function ([] (const char*) {});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    while (std::chrono::steady_clock::now() < deadline)
    {
        int exitStatus = 0;
        if (waitpid (pid, &exitStatus, WNOHANG) == pid)
            return false; // the server died while starting

        jack_status_t status {};
        if (auto* probe = jack_client_open ("zqprobe", (jack_options_t) (JackServerName | JackNoStartServer),
                                            &status, serverName.c_str()))
        {
            jack_client_close (probe);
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
}
} // namespace zq::test
