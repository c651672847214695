#include "platform/DeviceCallThread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zq::platform
{
namespace
{
using Clock = std::chrono::steady_clock;

struct Job
{
    juce::String what;
    std::function<void()> call;
    int boundMs;
};

long long millisecondsSince (Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count();
}

constexpr const char* serverSilent = "the server does not answer";
} // namespace

// Shared by the owner and the thread, so that the thread may outlive its
// owner inside a call that never returns.
struct DeviceCallThread::State
{
    juce::String threadName;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> queue;
    bool ownerGone = false;
    bool finished = false;

    // The call the thread is inside, since when, and what it waits for when
    // that is not the server (empty: the server).
    bool inCall = false;
    juce::String current;
    juce::String currentWait;
    Clock::time_point since;
    int currentBoundMs = answerBoundMs;
    // The last call that returned: when it began and how long it took.
    Clock::time_point lastSince;
    long long lastLengthMs = 0;
    // The hung call the log has been told of, until it comes back.
    bool hangReported = false;
    bool reportedServerSilent = false;
    juce::String reportedCall;
    Clock::time_point reportedSince;

    // The state of the call thread this runs on; null on any other.
    static thread_local State* ofThisThread;

    void run()
    {
        ofThisThread = this;
        juce::Thread::setCurrentThreadName (threadName);
        std::unique_lock<std::mutex> lock (mutex);
        for (;;)
        {
            wake.wait (lock, [this] { return ownerGone || ! queue.empty(); });
            if (queue.empty())
            {
                finished = true;
                wake.notify_all();
                return;
            }

            auto job = std::move (queue.front());
            queue.pop_front();
            inCall = true;
            current = job.what;
            currentWait.clear();
            currentBoundMs = job.boundMs;
            since = Clock::now();
            lock.unlock();
            job.call();
            // What the call held goes here too, not on whoever waited.
            job.call = nullptr;
            lock.lock();
            inCall = false;
            lastSince = since;
            lastLengthMs = millisecondsSince (since);
        }
    }

    bool hungLocked() const
    {
        return inCall && millisecondsSince (since) > currentBoundMs;
    }

    // Why the call inside has not returned.
    juce::String waitLocked() const
    {
        return currentWait.isNotEmpty() ? currentWait : juce::String (serverSilent);
    }
};

thread_local DeviceCallThread::State* DeviceCallThread::State::ofThisThread = nullptr;

void DeviceCallThread::tellWhatTheCallWaitsFor (const juce::String& what)
{
    auto* state = State::ofThisThread;
    if (state == nullptr)
        return;
    const std::lock_guard<std::mutex> lock (state->mutex);
    state->currentWait = what;
}

DeviceCallThread::DeviceCallThread (juce::String name)
    : state (std::make_shared<State>())
{
    state->threadName = std::move (name);
    std::thread ([shared = state] { shared->run(); }).detach();
}

// The calls still queued (the last client's close at shutdown) are given the
// bound to finish, so that a server that answers has its client closed
// before the process ends; a hung one is not waited for at all.
DeviceCallThread::~DeviceCallThread()
{
    const bool hung = isHung();
    std::unique_lock<std::mutex> lock (state->mutex);
    state->ownerGone = true;
    state->wake.notify_all();
    if (! hung)
        state->wake.wait_for (lock, std::chrono::milliseconds (answerBoundMs), [this] { return state->finished; });
}

void DeviceCallThread::post (const juce::String& what, std::function<void()> call)
{
    queue (what, std::move (call), answerBoundMs);
}

void DeviceCallThread::queue (const juce::String& what, std::function<void()> call, int boundMs)
{
    {
        const std::lock_guard<std::mutex> lock (state->mutex);
        state->queue.push_back ({ what, std::move (call), boundMs });
    }
    state->wake.notify_all();
}

bool DeviceCallThread::call (const juce::String& what, std::function<void()> call, int timeoutMs)
{
    if (isHung())
        return false;

    struct Done
    {
        std::mutex mutex;
        std::condition_variable signal;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    queue (what, [done, call = std::move (call)] {
        call();
        const std::lock_guard<std::mutex> lock (done->mutex);
        done->done = true;
        done->signal.notify_all();
    }, timeoutMs);

    {
        std::unique_lock<std::mutex> lock (done->mutex);
        if (done->signal.wait_for (lock, std::chrono::milliseconds (timeoutMs), [&] { return done->done; }))
            return true;
    }

    // It may have waited behind another call, which says what holds it.
    juce::String wait;
    {
        const std::lock_guard<std::mutex> lock (state->mutex);
        wait = state->waitLocked();
    }
    juce::Logger::writeToLog ("[AUDIO] JACK: " + what + " has not returned after " + juce::String (timeoutMs)
                              + " ms - " + wait + "; the call is left to its own thread.");
    return false;
}

bool DeviceCallThread::isBusy()
{
    const std::lock_guard<std::mutex> lock (state->mutex);
    return state->inCall || ! state->queue.empty();
}

bool DeviceCallThread::isHung()
{
    juce::StringArray lines;
    bool hung = false;
    {
        const std::lock_guard<std::mutex> lock (state->mutex);
        auto& s = *state;
        hung = s.hungLocked();

        if (s.hangReported && ! (s.inCall && s.since == s.reportedSince))
        {
            s.hangReported = false;
            const auto length = s.lastSince == s.reportedSince ? juce::String (s.lastLengthMs / 1000) + " s"
                                                               : juce::String ("a while");
            lines.add ("[AUDIO] JACK: " + s.reportedCall + " returned after " + length
                       + (s.reportedServerSilent ? " - the server answers again." : "."));
        }
        if (hung && ! s.hangReported)
        {
            s.hangReported = true;
            s.reportedServerSilent = s.currentWait.isEmpty();
            s.reportedCall = s.current;
            s.reportedSince = s.since;
            lines.add ("[AUDIO] JACK: " + s.current + " has not returned for "
                       + juce::String (millisecondsSince (s.since)) + " ms - " + s.waitLocked() + ". The call "
                       "is left to its own thread and nothing more is asked of the server until it returns.");
        }
    }
    for (const auto& line : lines)
        juce::Logger::writeToLog (line);
    return hung;
}
} // namespace zq::platform
