#include "harness/JackServer.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

int runAndWait (const std::vector<std::string>& args)
{
    const pid_t child = spawn (args);
    if (child < 0)
        return -1;
    int status = 0;
    waitpid (child, &status, 0);
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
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
    // jack_wait can return before the server takes clients on a loaded
    // machine; it is retried until the overall deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    while (std::chrono::steady_clock::now() < deadline)
    {
        int status = 0;
        if (waitpid (pid, &status, WNOHANG) == pid)
            return false; // the server died while starting

        if (runAndWait ({ "jack_wait", "-s", serverName, "-c" }) == 0)
            return true;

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
