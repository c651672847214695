#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <thread>

#include <sys/types.h>

namespace zq::platform
{
// Keeps one running host per user settings folder and hands a second start
// over to it. The framework's own single-instance lock on Linux is one file
// for the whole machine and never tells the running program that another
// start happened, so the host listens on a Unix socket of its own instead.
//
// The socket lives in the user's runtime folder ($XDG_RUNTIME_DIR), or,
// without one, in a folder under /tmp that only this user may enter. Its name
// carries a fingerprint of the settings folder, so programs with different
// settings (another HOME) never meet. A connecting process is accepted only
// when the kernel reports it running as the same user.
class SingleInstanceChannel
{
public:
    enum class Outcome
    {
        claimed,   // this process is the one instance and now listens
        forwarded, // a running instance took the command line: exit quietly
        failed     // no socket could be made: run without the forwarding
    };

    // Called on the listening thread with the command line of a later start.
    using StartHandler = std::function<void (const juce::String& commandLine)>;

    SingleInstanceChannel() = default;
    ~SingleInstanceChannel();

    // Tries to become the one instance for settingsFolder; when another
    // instance already listens, sends it commandLine and waits until it has
    // taken it. A socket left behind by a dead instance is replaced.
    Outcome claimOrForward (const juce::File& settingsFolder, const juce::String& commandLine,
                            StartHandler onAnotherStart);

    // Stops listening and removes the socket; a later start then becomes
    // the instance itself. Also done by the destructor.
    void release();

    // Why the last claim failed, for the log.
    const juce::String& getLastError() const noexcept { return lastError; }

    // The socket for settingsFolder; empty when no private folder exists.
    static juce::File socketFileFor (const juce::File& settingsFolder);

    // The folder that holds the sockets: $XDG_RUNTIME_DIR, else
    // /tmp/zq-corvane-<uid>, created with mode 0700 and refused when it is not
    // a real folder owned by this user and closed to everyone else.
    static juce::File privateRuntimeFolder();

private:
    bool bindListener (const juce::File& socket);
    static bool forwardTo (const juce::File& socket, const juce::String& commandLine, bool& refused);
    void listen();
    void serve (int connection);

    StartHandler handler;
    juce::File socketFile;
    dev_t socketDevice = 0; // which file socketFile was when bound
    ino_t socketInode = 0;
    juce::String lastError;
    int listenFd = -1;
    int wakePipe[2] { -1, -1 };
    std::thread listener;

    JUCE_DECLARE_NON_COPYABLE (SingleInstanceChannel)
};
} // namespace zq::platform
