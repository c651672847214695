/*
 * Runs one scanner child per coordinator and carries requests and replies across its link.
 * Construction starts the child and a ScannerLink whose callbacks run on the link's thread, set
 * the ready, reply and loss flags under the mutex, and wake the condition variable. A single
 * caller thread waits in 50 ms slices, and between slices it polls the process so that a child
 * which has ended counts as lost. exchange works on a slot that holds one coordinator: it replaces
 * a child that is missing or unusable, sends the request and returns what happened, and it empties
 * the slot whenever a child fails.
 */
#include "scanning/PluginScannerCoordinator.h"

#include "scanning/PluginScanReply.h"
#include "scanning/ScannerChildProcess.h"
#include "scanning/ScannerLink.h"
#include "scanning/ScannerProtocol.h"

#include <chrono>

namespace zq
{
namespace
{
// Each wait on the condition variable lasts at most this long, so stop requests, time-outs and
// child exits are noticed within about one slice.
constexpr auto waitSlice = std::chrono::milliseconds (50);

// A child asked to end gets this long to leave by itself before it is killed.
constexpr int gracefulExitMs = 500;

// A child that has ended closes the link; if a process it left behind still
// held the link open, the loss is declared after this long.
constexpr juce::uint32 lossAfterExitMs = 1000;

// Process-wide state shared by all coordinators; its mutex makes setting and reading the
// executable safe from different threads.
struct ExecutableOverride
{
    std::mutex mutex;
    juce::File file;
};

ExecutableOverride& executableOverride()
{
    static ExecutableOverride instance;
    return instance;
}

// Unsigned subtraction wraps, so the elapsed time stays right even when the millisecond counter
// passes zero.
juce::uint32 elapsedSince (juce::uint32 startMs)
{
    return juce::Time::getMillisecondCounter() - startMs;
}
} // namespace

PluginScannerCoordinator::PluginScannerCoordinator()
{
    launch (getScannerExecutable());
}

PluginScannerCoordinator::PluginScannerCoordinator (const juce::File& executable)
{
    launch (executable);
}

PluginScannerCoordinator::~PluginScannerCoordinator()
{
    // Sends quit and closes the link, then gives the child 500 ms to leave before killing it.
    requestChildExit();
    if (process != nullptr && ! process->waitForExit (gracefulExitMs))
        process->kill();
    process.reset();
}

void PluginScannerCoordinator::setScannerExecutable (const juce::File& executable)
{
    auto& o = executableOverride();
    std::lock_guard<std::mutex> guard (o.mutex);
    o.file = executable;
}

juce::File PluginScannerCoordinator::getScannerExecutable()
{
    auto& o = executableOverride();
    std::lock_guard<std::mutex> guard (o.mutex);
    // An empty file equals a default File, which restores the running program as the child.
    if (o.file != juce::File())
        return o.file;
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile);
}

void PluginScannerCoordinator::launch (const juce::File& executable)
{
    int hostLinkFd = -1;
    juce::String error;
    process = ScannerChildProcess::start (executable, hostLinkFd, error);
    // A failed start is recorded as a down link, so waitUntilReady returns false at once and
    // getLaunchError gives the reason.
    if (process == nullptr)
    {
        std::lock_guard<std::mutex> guard (mutex);
        launchError = error;
        linkDown = true;
        return;
    }

    // Both callbacks capture this and run on the link's thread; they take only the mutex.
    link = std::make_unique<ScannerLink> (hostLinkFd,
                                          [this] (const juce::MemoryBlock& m) { handleMessageFromWorker (m); },
                                          [this] { handleConnectionLost(); });
}

void PluginScannerCoordinator::handleMessageFromWorker (const juce::MemoryBlock& message)
{
    // Only a message of exactly the control size with matching bytes counts as ready; anything
    // else is a reply, even one that does not parse, which is stored as null.
    if (message.getSize() == ScannerProtocol::controlMessageSize
        && message.matches (ScannerProtocol::readyMessage, ScannerProtocol::controlMessageSize))
    {
        std::lock_guard<std::mutex> guard (mutex);
        ready = true;
        signal.notify_all();
        return;
    }

    auto reply = PluginScanReply::parse (message);
    std::lock_guard<std::mutex> guard (mutex);
    // Overwrites any reply no wait has taken yet.
    storedReply = std::move (reply);
    replyReceivedFlag = true;
    signal.notify_all();
}

void PluginScannerCoordinator::handleConnectionLost()
{
    std::lock_guard<std::mutex> guard (mutex);
    linkLostFlag = true;
    linkDown = true;
    signal.notify_all();
}

bool PluginScannerCoordinator::childHasEnded()
{
    if (process == nullptr || process->isRunning())
        return false;

    // The first call after the process ends only records the time, using at least 1 because 0
    // means "not yet". A call more than 1000 ms later declares the loss, in case a leftover
    // process still holds the link open.
    if (childEndedAtMs == 0)
        childEndedAtMs = juce::jmax ((juce::uint32) 1, juce::Time::getMillisecondCounter());
    else if (elapsedSince (childEndedAtMs) > lossAfterExitMs)
        handleConnectionLost();
    return true;
}

bool PluginScannerCoordinator::waitUntilReady (int timeoutMs, const std::function<bool()>& shouldStop)
{
    const auto start = juce::Time::getMillisecondCounter();
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock (mutex);
            if (ready || linkDown)
                return ready && ! linkDown;
            // The scope ends before childHasEnded, which may call handleConnectionLost; that takes
            // the same non-recursive mutex, which would deadlock if it were still held.
            signal.wait_for (lock, waitSlice, [this] { return ready || linkDown; });
            if (ready || linkDown)
                return ready && ! linkDown;
        }

        // A negative timeout counts as 0, so the wait gives up after the first slice.
        if ((shouldStop && shouldStop()) || elapsedSince (start) > (juce::uint32) juce::jmax (0, timeoutMs))
            return false;
        childHasEnded();
    }
}

bool PluginScannerCoordinator::isUsable()
{
    {
        std::lock_guard<std::mutex> guard (mutex);
        if (! ready || linkDown)
            return false;
    }
    // Checked after the lock is released, because childHasEnded may take the mutex itself.
    return ! childHasEnded();
}

bool PluginScannerCoordinator::sendMessageToWorker (const juce::MemoryBlock& message)
{
    if (link == nullptr)
        return false;

    {
        std::lock_guard<std::mutex> guard (mutex);
        if (linkDown)
            return false;
        // Clears the previous reply before sending, so the next wait cannot hand out an answer to
        // an earlier request.
        storedReply.reset();
        replyReceivedFlag = false;
    }
    return link->send (message);
}

PluginScannerCoordinator::Response PluginScannerCoordinator::waitForResponse()
{
    Response response;
    {
        std::unique_lock<std::mutex> lock (mutex);
        signal.wait_for (lock, waitSlice, [this] { return replyReceivedFlag || linkLostFlag; });

        // A reply is checked before the loss, so a reply that came in just before the link dropped
        // is still delivered.
        if (replyReceivedFlag)
        {
            replyReceivedFlag = false;
            response.state = replyArrived;
            response.reply = std::move (storedReply);
            ++repliesTaken;
            return response;
        }

        if (linkLostFlag)
        {
            linkLostFlag = false;
            response.state = linkLost;
            return response;
        }
    }

    // After an empty slice, the process is polled so that a child that exited without closing the
    // link is eventually reported as lost.
    childHasEnded();
    return response;
}

int PluginScannerCoordinator::getNumRepliesTaken() const
{
    std::lock_guard<std::mutex> guard (mutex);
    return repliesTaken;
}

void PluginScannerCoordinator::requestChildExit()
{
    if (link != nullptr)
    {
        // Sends quit and closes the link without waiting, so the child can exit while other
        // coordinators send their own quit.
        link->send ({ ScannerProtocol::quitMessage, ScannerProtocol::controlMessageSize });
        link->close();
    }

    std::lock_guard<std::mutex> guard (mutex);
    // Once linkDown is set, later sends fail and isUsable returns false.
    linkDown = true;
}

pid_t PluginScannerCoordinator::getChildPid() const
{
    return process != nullptr ? process->getPid() : -1;
}

juce::String PluginScannerCoordinator::getLaunchError() const
{
    std::lock_guard<std::mutex> guard (mutex);
    return launchError;
}

//==============================================================================
namespace
{
// Gives the slot a child that is up and linked, replacing one that is gone;
// a child that cannot be started is tried once more.
bool prepareChild (std::unique_ptr<PluginScannerCoordinator>& slot, const std::function<bool()>& stopRequested)
{
    // Two attempts: a child that fails to start or come up is replaced once more.
    for (int launchAttempt = 0; launchAttempt < 2; ++launchAttempt)
    {
        if (slot == nullptr)
            slot = std::make_unique<PluginScannerCoordinator>();

        if (slot->waitUntilReady (PluginScannerCoordinator::launchTimeoutMs, stopRequested) && slot->isUsable())
            return true;

        // Destroying the coordinator asks the child to exit and kills it if it does not.
        slot.reset();
        if (stopRequested())
            return false;
    }
    return false;
}
} // namespace

PluginScannerCoordinator::Exchange PluginScannerCoordinator::exchange (std::unique_ptr<PluginScannerCoordinator>& slot,
                                                                       const juce::MemoryBlock& request,
                                                                       int timeoutMs,
                                                                       const std::function<bool()>& shouldStop)
{
    // An empty shouldStop never stops.
    const auto stopRequested = [&shouldStop] { return shouldStop && shouldStop(); };
    Exchange result;

    for (int attempt = 0; attempt < 2; ++attempt)
    {
        if (! prepareChild (slot, stopRequested))
        {
            result.outcome = stopRequested() ? Outcome::stopped : Outcome::noChild;
            return result;
        }

        // Read before sending, so only a child that answered an earlier request counts as reused.
        const bool reusedChild = slot->getNumRepliesTaken() > 0;
        if (! slot->sendMessageToWorker (request))
        {
            slot.reset(); // the request never reached a child: not this file's fault
            continue;
        }

        // The timeout is measured from the send, not from the launch.
        const auto start = juce::Time::getMillisecondCounter();
        for (;;)
        {
            if (stopRequested())
            {
                slot.reset(); // its late reply must not answer a later request
                result.outcome = Outcome::stopped;
                return result;
            }

            // Checks run as stop, then timeout, then one 50 ms wait, so a timeout fires up to one
            // slice late.
            if (elapsedSince (start) > (juce::uint32) juce::jmax (0, timeoutMs))
            {
                slot.reset();
                result.outcome = Outcome::timedOut;
                return result;
            }

            auto response = slot->waitForResponse();
            if (response.state == stillWaiting)
                continue;

            if (response.state == replyArrived)
            {
                result.outcome = Outcome::replied;
                result.reply = std::move (response.reply);
                return result;
            }

            slot.reset();
            // Only a reused child on the first attempt gets a retry. Example: a reused child loses
            // the link, so the loop breaks and attempt 1 starts a new child; if that child also
            // loses the link, attempt is 1 and linkLost is returned.
            if (reusedChild && attempt == 0)
                break; // it may have died after its last reply: ask a fresh child

            result.outcome = Outcome::linkLost;
            return result;
        }
    }

    // Reached only when both attempts end without an answer: either both sends failed, or a retry
    // after a loss could not send.
    result.outcome = Outcome::noChild;
    return result;
}
} // namespace zq
