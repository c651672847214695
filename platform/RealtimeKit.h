#pragma once

#include <cstdint>
#include <string>

namespace zq::platform
{
// The desktop's real-time service (RealtimeKit on the system bus): how a
// process without privilege or an rtprio allowance gets SCHED_FIFO for its
// threads. The service only grants it to a process that limits how long a
// real-time thread may run without blocking (RLIMIT_RTTIME), so the request
// sets that limit first, no higher than the service's maximum.
//
// A request takes one bus round trip per step and may take up to about two
// of SystemBus's time-outs when the bus or the service does not answer:
// make it before a thread starts its real-time work, or from another thread
// by thread id, never from a thread that is running audio.
class RealtimeKit
{
public:
    // What one request achieved.
    struct Grant
    {
        bool realtime = false;       // the thread now runs SCHED_FIFO
        int fifoPriority = 0;        // at this priority
        bool highPriority = false;   // real-time refused, but the thread got a lower nice value
        int niceLevel = 0;           // that nice value
        int error = 0;               // why real-time was not granted (errno); 0 when it was
    };

    // Real-time scheduling for the thread (a kernel thread id of this
    // process) at wantedPriority, or at the service's maximum when that is
    // lower. When the service is there but refuses, the thread is raised to
    // the service's lowest nice value instead.
    static Grant makeThreadRealtime (uint32_t threadId, int wantedPriority) noexcept;

    // The "[Priority]" line that says what a request for threadId did.
    static std::string describe (uint32_t threadId, const Grant& grant);

    static constexpr const char* serviceName = "org.freedesktop.RealtimeKit1";
    static constexpr const char* objectPath = "/org/freedesktop/RealtimeKit1";
    static constexpr const char* interfaceName = "org.freedesktop.RealtimeKit1";
};
} // namespace zq::platform
