#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <sys/types.h>

namespace zq
{
class ScannerChildProcess;
class ScannerLink;

// One scanner child process seen from the host. Constructing it starts the
// child (the program itself in scanner mode); destroying it asks the child to
// end, waits briefly, then kills and reaps it. Replies and the loss of the
// link arrive on the link's thread and are taken by a waiting thread in 50 ms
// slices. One thread uses a coordinator at a time.
class PluginScannerCoordinator
{
public:
    enum State
    {
        stillWaiting = 0,
        replyArrived = 1,
        linkLost = 2
    };

    // The result of one wait: the state and, with a reply, its XML (null when
    // the reply was not XML).
    struct Response
    {
        int state = stillWaiting;
        std::unique_ptr<juce::XmlElement> reply;
    };

    // Starts a child from the given executable (by default the running
    // program, see setScannerExecutable).
    PluginScannerCoordinator();
    explicit PluginScannerCoordinator (const juce::File& executable);
    ~PluginScannerCoordinator();

    // Waits until the child has joined the link and announced that it takes
    // requests. False when it could not be started, ended or lost the link
    // first, did not announce itself within timeoutMs, or shouldStop said so.
    bool waitUntilReady (int timeoutMs, const std::function<bool()>& shouldStop = {});

    // Ready, link up, no loss noted and the process still running: a request
    // sent now reaches a live child.
    bool isUsable();

    // Sends a request body. A reply still waiting from an earlier request is
    // dropped first. False without a link or when the send fails.
    bool sendMessageToWorker (const juce::MemoryBlock& message);

    // Waits up to 50 ms for a reply or the loss of the link. A reply that
    // arrived before the loss is handed out first (state 1); the loss is then
    // noted, so isUsable is false, and a later wait reports it (state 2).
    Response waitForResponse();

    // Replies taken so far: a child that answered before is a reused child.
    int getNumRepliesTaken() const;

    // Asks the child to end and closes the link; idempotent. The destructor
    // does it too, but calling it on many coordinators first lets their
    // children end side by side.
    void requestChildExit();

    pid_t getChildPid() const;
    juce::String getLaunchError() const;

    // How a request went, for callers that keep one coordinator in a slot.
    enum class Outcome
    {
        replied,   // a reply arrived (its XML may be null)
        linkLost,  // the child ended or lost the link before replying
        timedOut,  // no reply within the time-out
        noChild,   // no working child could be started or reached
        stopped    // shouldStop said so while waiting
    };

    struct Exchange
    {
        Outcome outcome = Outcome::noChild;
        std::unique_ptr<juce::XmlElement> reply;
    };

    // Sends one request through the child in `slot` and waits for its reply.
    // A child that is gone or whose link was lost is replaced before the
    // request; a request that cannot be sent is tried once more on a fresh
    // child; a loss before any reply on a child that had answered before is
    // not blamed on this request at once: it is tried once more on a fresh
    // child. A child that failed (lost link, time-out) is dropped, and the
    // slot is empty afterwards; the next exchange starts a new one.
    static Exchange exchange (std::unique_ptr<PluginScannerCoordinator>& slot,
                              const juce::MemoryBlock& request,
                              int timeoutMs,
                              const std::function<bool()>& shouldStop = {});

    // The program started as the child; the running program unless set (tests
    // run as another program). An empty file restores the default.
    static void setScannerExecutable (const juce::File& executable);
    static juce::File getScannerExecutable();

    // How long a new child gets to come up.
    static constexpr int launchTimeoutMs = 20000;

private:
    void launch (const juce::File& executable);
    void handleMessageFromWorker (const juce::MemoryBlock& message);
    void handleConnectionLost();
    bool childHasEnded();

    mutable std::mutex mutex;
    std::condition_variable signal;
    std::unique_ptr<juce::XmlElement> storedReply;
    bool linkLostFlag = false;      // a loss no wait has reported yet
    bool replyReceivedFlag = false; // a reply no wait has taken yet
    bool ready = false;
    bool linkDown = false;          // the link is gone for good
    int repliesTaken = 0;
    juce::String launchError;
    juce::uint32 childEndedAtMs = 0; // waiting thread only

    std::unique_ptr<ScannerChildProcess> process;
    std::unique_ptr<ScannerLink> link;

    PluginScannerCoordinator (const PluginScannerCoordinator&) = delete;
    PluginScannerCoordinator& operator= (const PluginScannerCoordinator&) = delete;
};
} // namespace zq
