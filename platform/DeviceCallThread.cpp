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

    // The call the thread is inside, and since when.
    bool inCall = false;
    juce::String current;
    Clock::time_point since;
    int currentBoundMs = answerBoundMs;
    // The last call that returned: when it began and how long it took.
    Clock::time_point lastSince;
    long long lastLengthMs = 0;
    // The hung call the log has been told of, until it comes back.
    bool hangReported = false;
    juce::String reportedCall;
    Clock::time_point reportedSince;

    void run()
    {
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
};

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

    std::unique_lock<std::mutex> lock (done->mutex);
    if (done->signal.wait_for (lock, std::chrono::milliseconds (timeoutMs), [&] { return done->done; }))
        return true;

    juce::Logger::writeToLog ("[AUDIO] JACK: " + what + " has not returned after " + juce::String (timeoutMs)
                              + " ms - the server does not answer; the call is left to its own thread.");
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
                       + " - the server answers again.");
        }
        if (hung && ! s.hangReported)
        {
            s.hangReported = true;
            s.reportedCall = s.current;
            s.reportedSince = s.since;
            lines.add ("[AUDIO] JACK: " + s.current + " has not returned for "
                       + juce::String (millisecondsSince (s.since)) + " ms - the server does not answer. The call "
                       "is left to its own thread and nothing more is asked of the server until it returns.");
        }
    }
    for (const auto& line : lines)
        juce::Logger::writeToLog (line);
    return hung;
}
} // namespace zq::platform
