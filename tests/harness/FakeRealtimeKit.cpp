/*
 * Serves a fake RealtimeKit through FakeBusService. The vtable sends three constant properties to
 * readLimit and two methods to handlers. Each handler reads the call, records it with the
 * process's RLIMIT_RTTIME, checks it against the published limits and then applies it with
 * sched_setscheduler or setpriority. The records go into a mutex-guarded vector whose condition
 * variable wakes waitForRequests, so a test thread can wait for calls handled on the serving
 * thread.
 */
#include "harness/FakeRealtimeKit.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <sched.h>

namespace zq::test
{
FakeRealtimeKit::FakeRealtimeKit (Limits limitsToPublish, Behaviour behaviour, bool refuseRealtime)
    : limits (limitsToPublish), refusesRealtime (refuseRealtime)
{
    start ("org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1", "org.freedesktop.RealtimeKit1", vtable(),
           behaviour);
}

// The serving thread must stop before limits, lock and received are destroyed, because the
// handlers use them.
FakeRealtimeKit::~FakeRealtimeKit()
{
    stopServing();
}

const sd_bus_vtable* FakeRealtimeKit::vtable()
{
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START (0),
        SD_BUS_PROPERTY ("MaxRealtimePriority", "i", &FakeRealtimeKit::readLimit, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY ("RTTimeUSecMax", "x", &FakeRealtimeKit::readLimit, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY ("MinNiceLevel", "i", &FakeRealtimeKit::readLimit, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD ("MakeThreadRealtime", "tu", "", &FakeRealtimeKit::makeThreadRealtime, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD ("MakeThreadHighPriority", "ti", "", &FakeRealtimeKit::makeThreadHighPriority, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END
    };
    return table;
}

int FakeRealtimeKit::readLimit (sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                                void* self, sd_bus_error*)
{
    const auto& published = static_cast<FakeRealtimeKit*> (self)->limits;
    // One handler serves all three properties by name; any other name gets MinNiceLevel.
    if (std::strcmp (property, "RTTimeUSecMax") == 0)
        return sd_bus_message_append (reply, "x", published.rtTimeUSecMax);
    if (std::strcmp (property, "MaxRealtimePriority") == 0)
        return sd_bus_message_append (reply, "i", published.maxRealtimePriority);
    return sd_bus_message_append (reply, "i", published.minNiceLevel);
}

int FakeRealtimeKit::makeThreadRealtime (sd_bus_message* call, void* self, sd_bus_error* error)
{
    auto& fake = *static_cast<FakeRealtimeKit*> (self);
    uint64_t threadId = 0;
    uint32_t priority = 0;
    if (const int result = sd_bus_message_read (call, "tu", &threadId, &priority); result < 0)
        return result;
    fake.record ("MakeThreadRealtime", threadId, priority);

    rlimit runTime {};
    getrlimit (RLIMIT_RTTIME, &runTime);
    // The request is refused when the hard run-time limit is infinite or above the published
    // maximum, or when the priority is too high. With the default 200000, a hard RLIMIT_RTTIME of
    // 300000 gives EPERM, and so does a priority of 21 against 20.
    if (fake.refusesRealtime || runTime.rlim_max == RLIM_INFINITY
        || runTime.rlim_max > (rlim_t) fake.limits.rtTimeUSecMax || (int64_t) priority > fake.limits.maxRealtimePriority)
        return sd_bus_error_set_errno (error, EPERM);

    sched_param param {};
    param.sched_priority = (int) priority;
    // threadId is passed on as a kernel thread id; SCHED_RESET_ON_FORK keeps children of that
    // thread from inheriting the policy.
    if (sched_setscheduler ((pid_t) threadId, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) != 0)
        return sd_bus_error_set_errno (error, errno);
    return sd_bus_reply_method_return (call, "");
}

int FakeRealtimeKit::makeThreadHighPriority (sd_bus_message* call, void* self, sd_bus_error* error)
{
    auto& fake = *static_cast<FakeRealtimeKit*> (self);
    uint64_t threadId = 0;
    int32_t niceLevel = 0;
    if (const int result = sd_bus_message_read (call, "ti", &threadId, &niceLevel); result < 0)
        return result;
    fake.record ("MakeThreadHighPriority", threadId, niceLevel);

    // A nice level below the minimum asks for more than is published: with -15, a request for -20
    // gives EPERM, while -10 goes on to setpriority.
    if (niceLevel < fake.limits.minNiceLevel)
        return sd_bus_error_set_errno (error, EPERM);
    if (setpriority (PRIO_PROCESS, (id_t) threadId, niceLevel) != 0)
        return sd_bus_error_set_errno (error, errno);
    return sd_bus_reply_method_return (call, "");
}

void FakeRealtimeKit::record (const char* method, uint64_t threadId, int64_t value)
{
    Request request;
    request.method = method;
    request.threadId = threadId;
    request.value = value;
    getrlimit (RLIMIT_RTTIME, &request.runTimeLimit);
    {
        std::lock_guard<std::mutex> guard (lock);
        received.push_back (request);
    }
    // The notify comes after the lock is released, so a woken waiter can take the lock at once.
    arrived.notify_all();
}

std::vector<FakeRealtimeKit::Request> FakeRealtimeKit::requests() const
{
    std::lock_guard<std::mutex> guard (lock);
    return received;
}

bool FakeRealtimeKit::waitForRequests (size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> guard (lock);
    // The predicate counts every request received so far, not only new ones; the result is false
    // only when the time runs out before count is reached.
    return arrived.wait_for (guard, std::chrono::milliseconds (timeoutMs), [&] { return received.size() >= count; });
}

bool FakeRealtimeKit::canGrantRealtime()
{
    bool permitted = false;
    // A short-lived thread tries SCHED_FIFO priority 1 on itself, so the caller's own scheduling
    // stays unchanged.
    std::thread probe ([&] {
        sched_param param {};
        param.sched_priority = 1;
        permitted = pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0;
    });
    probe.join();
    return permitted;
}
} // namespace zq::test
