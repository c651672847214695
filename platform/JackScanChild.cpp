/*
 * Runs the scan for JACK interfaces in a child process started from this same executable and reads
 * the result back over a pipe. In the parent, listInterfaces makes a close-on-exec pipe, starts
 * the child with the pipe's write end as its standard output, reads until the child closes that
 * output, then reaps the child. Reading and reaping share one deadline, and a child still running
 * at the deadline is killed. In the child, run() lists the interfaces through JackClient and
 * writes one line per name, prefixed "in\t" or "out\t", which parseListing reads back.
 */
#include "platform/JackScanChild.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zq::platform
{
namespace
{
constexpr const char* scanToken = "--zq-jack-interface-scan";
constexpr const char* inputLine = "in\t";
constexpr const char* outputLine = "out\t";

using Clock = std::chrono::steady_clock;

// Loops because write may take fewer bytes than asked; an interrupted write is retried, and a zero
// or error return fails the whole listing.
bool writeListing (int fd, const juce::String& text)
{
    const char* data = text.toRawUTF8();
    size_t left = std::strlen (data);
    while (left > 0)
    {
        const ssize_t written = write (fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        left -= (size_t) written;
    }
    return true;
}

JackClient::Interfaces parseListing (const juce::String& listing)
{
    JackClient::Interfaces interfaces;
    // Lines with neither prefix are skipped, and a repeated name is kept once, in the place it
    // first appeared.
    for (const auto& line : juce::StringArray::fromLines (listing))
    {
        if (line.startsWith (inputLine))
            interfaces.inputs.addIfNotAlreadyThere (line.fromFirstOccurrenceOf (inputLine, false, false));
        else if (line.startsWith (outputLine))
            interfaces.outputs.addIfNotAlreadyThere (line.fromFirstOccurrenceOf (outputLine, false, false));
    }
    return interfaces;
}

// The child: this executable, its output into the pipe, no other descriptor
// of the rack's (the server's sockets among them), every signal at its
// default and none blocked, whatever the calling thread had.
pid_t startScanChild (int outputFd)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init (&actions) != 0)
        return -1;
    if (posix_spawnattr_init (&attributes) != 0)
    {
        posix_spawn_file_actions_destroy (&actions);
        return -1;
    }

    sigset_t none, all;
    sigemptyset (&none);
    sigfillset (&all);
    // Only argv[1] is checked by isCommandLine; argv[0] is just the name the child shows.
    char* argv[] = { const_cast<char*> ("zq-jack-interface-scan"), const_cast<char*> (scanToken), nullptr };

    pid_t pid = -1;
    // The child gets /dev/null on standard input and error and the pipe on standard output, and
    // every descriptor from 3 up is closed in it. If any step here fails, nothing is spawned and
    // pid stays -1.
    const bool prepared = posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0) == 0
                          && posix_spawn_file_actions_adddup2 (&actions, outputFd, 1) == 0
                          && posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0) == 0
                          && posix_spawn_file_actions_addclosefrom_np (&actions, 3) == 0
                          && posix_spawnattr_setsigmask (&attributes, &none) == 0
                          && posix_spawnattr_setsigdefault (&attributes, &all) == 0
                          && posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    // The running executable itself, even when its file was replaced since.
    if (prepared && posix_spawn (&pid, "/proc/self/exe", &actions, &attributes, argv, environ) != 0)
        pid = -1;

    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);
    return pid;
}

int millisecondsBefore (Clock::time_point until)
{
    // Rounds down and clamps at zero, so poll never waits past the deadline: 3.7 ms left gives 3,
    // and a past deadline gives 0, a poll that returns at once.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (until - Clock::now()).count();
    return left > 0 ? (int) left : 0;
}

// What the child writes until it closes its output, or until the deadline:
// false then.
bool readListingUntilClosed (int fd, Clock::time_point until, juce::MemoryOutputStream& output)
{
    char buffer[4096];
    for (;;)
    {
        pollfd readable { fd, POLLIN, 0 };
        const int ready = poll (&readable, 1, millisecondsBefore (until));
        if (ready < 0 && errno == EINTR)
            continue;
        // Zero means the deadline passed before the child wrote or closed its output.
        if (ready <= 0)
            return false;
        const ssize_t got = read (fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file: every write end is closed, so the listing is complete. This happens only
        // because the parent closed its own copy of the write end before reading.
        if (got <= 0)
            return true;
        output.write (buffer, (size_t) got);
    }
}

// The child's exit status once it ended, or -1 when it has not by the
// deadline: it is ended then.
int collectScanChild (pid_t pid, Clock::time_point until)
{
    int status = 0;
    for (;;)
    {
        // WNOHANG polls every 2 ms until the deadline. When reading used up the time, this makes
        // one check before killing.
        const pid_t done = waitpid (pid, &status, WNOHANG);
        if (done == pid)
            return status;
        // Any other error gives up without a kill.
        if (done < 0 && errno != EINTR)
            return -1;
        if (millisecondsBefore (until) == 0)
            break;
        usleep (2000);
    }
    kill (pid, SIGKILL);
    // A blocking wait after the kill reaps the child, so no zombie is left behind.
    while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return -1;
}
} // namespace

bool JackScanChild::isCommandLine (int argc, char* const* argv) noexcept
{
    return argc >= 2 && std::strcmp (argv[1], scanToken) == 0;
}

int JackScanChild::run()
{
    // A child the rack no longer waits for (the rack ended) ends too, even
    // inside libjack.
    prctl (PR_SET_PDEATHSIG, SIGKILL);
    const auto interfaces = JackClient::listInterfaces();
    juce::String listing;
    for (const auto& name : interfaces.inputs)
        listing << inputLine << name << "\n";
    for (const auto& name : interfaces.outputs)
        listing << outputLine << name << "\n";
    // Exit code 1 when the listing could not be written; the parent then lists nothing.
    return writeListing (STDOUT_FILENO, listing) ? 0 : 1;
}

JackClient::Interfaces JackScanChild::listInterfaces (int timeoutMs)
{
    int pipeFds[2] = { -1, -1 };
    if (pipe2 (pipeFds, O_CLOEXEC) != 0)
    {
        juce::Logger::writeToLog ("[AUDIO] JACK: no pipe for the scan for JACK devices (" + juce::String (std::strerror (errno))
                                  + ") - nothing is listed.");
        return {};
    }
    const pid_t pid = startScanChild (pipeFds[1]);
    // Closed before reading; otherwise the parent's own copy would keep the pipe open and read
    // would never see end of file.
    close (pipeFds[1]);
    if (pid < 0)
    {
        close (pipeFds[0]);
        juce::Logger::writeToLog ("[AUDIO] JACK: the scan for JACK devices could not be started - nothing is listed.");
        return {};
    }

    // Shared by reading and reaping, so the whole scan takes at most about timeoutMs.
    const auto until = Clock::now() + std::chrono::milliseconds (timeoutMs);
    juce::MemoryOutputStream output;
    const bool closed = readListingUntilClosed (pipeFds[0], until, output);
    const int status = collectScanChild (pid, until);
    close (pipeFds[0]);

    // A deadline missed while reading also means the child was killed in collectScanChild, because
    // the deadline had already passed.
    if (! closed || status == -1)
    {
        juce::Logger::writeToLog ("[AUDIO] JACK: the scan for JACK devices did not end within "
                                  + juce::String (timeoutMs / 1000) + " s (stuck inside libjack or its server?) - it "
                                  "was ended and nothing is listed.");
        return {};
    }
    // A child ended by a signal or a nonzero exit code lists nothing, with no log line.
    if (! WIFEXITED (status) || WEXITSTATUS (status) != 0)
        return {};
    return parseListing (output.toString());
}
} // namespace zq::platform
