#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <functional>
#include <memory>

namespace zq::platform
{
// One thread on which every call that may wait on the audio server is made.
// libjack's calls to its server have no time-out: against a server that
// stopped answering without dying (its process stopped, its driver hung)
// opening, activating, deactivating and closing a client wait for as long as
// it hangs. The message thread hands such calls to this thread and waits for
// them a bounded time at most, or not at all.
//
// A call that has not returned within the bound is left to this thread and
// never waited for again; while it is out, no further call is begun (the
// server is known not to answer) and every call asked for is refused at
// once. The thread is never joined: once its owners let go it ends after its
// queue, or never, when a call in it never returns.
class DeviceCallThread
{
public:
    // How long the message thread waits for one call, and after how long a
    // call still inside the server counts as hung.
    static constexpr int answerBoundMs = 2000;

    explicit DeviceCallThread (juce::String name);
    ~DeviceCallThread();

    // Runs call on the thread and waits for it up to timeoutMs, after which
    // it counts as hung; false when it was refused (a call is hung) or has
    // not returned in time. The call may run after this gave up waiting, so
    // it must own (share) everything it touches.
    bool call (const juce::String& what, std::function<void()> call, int timeoutMs = answerBoundMs);

    // Queues call behind the others without waiting for it: closing and
    // releasing, which nobody needs to see finish.
    void post (const juce::String& what, std::function<void()> call);

    // Whether a call has been inside the server longer than its bound. Says
    // in the log, once each, that a call hung and that it came back.
    bool isHung();

    // Whether a call is inside the server or waits for its turn: a call
    // asked now would queue behind it.
    bool isBusy();

    // From inside a call on this thread: what the call waits for when that
    // is not the server (a block inside a plug-in that a close must not
    // tear out), for the log to say so should it not return in its bound.
    // Nothing on any other thread.
    static void tellWhatTheCallWaitsFor (const juce::String& what);

private:
    void queue (const juce::String& what, std::function<void()> call, int boundMs);

    struct State;
    std::shared_ptr<State> state;

    DeviceCallThread (const DeviceCallThread&) = delete;
    DeviceCallThread& operator= (const DeviceCallThread&) = delete;
};
} // namespace zq::platform
