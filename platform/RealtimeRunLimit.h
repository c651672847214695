#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zq::platform
{
// The limit on how long a real-time thread of this process may run without
// blocking (RLIMIT_RTTIME), which the desktop's real-time service insists
// on. At the hard limit the kernel kills the process outright: no crash
// report, no recovery. So the soft limit sits below it: there the kernel
// sends SIGXCPU, whose handler drops the thread that ran too long (a plug-in
// call stuck on the audio thread, say) to ordinary time sharing. The process
// lives; the stuck call goes on at normal priority and the stall reports say
// the rest. The hard limit stays the last resort for a thread the handler
// could not drop.
//
// The kernel raises the soft limit by a second at each signal; the handler
// sets it back at once, so a second overrun, even within the same second, is
// caught at the soft limit too instead of reaching the hard one.
//
// The handler only makes system calls and stores to lock-free atomics; what
// it did is told by takeReport on an ordinary thread.
class RealtimeRunLimit
{
public:
    // Installs the SIGXCPU handler, then sets the hard limit to at most
    // maximumMicros (a lower one stays) and the soft limit to half the hard
    // one (a lower one stays). 0 or an errno value.
    static int apply (int64_t maximumMicros) noexcept;

    // What happened since the last report: the log lines (none when
    // nothing happened) and the kernel ids of the threads dropped.
    struct Report
    {
        std::vector<std::string> lines;
        std::vector<uint32_t> droppedThreadIds;
    };

    // Not for a real-time thread (it writes text and may set the limit).
    static Report takeReport();

    // How many dropped threads are remembered between two reports; more are
    // counted but not named.
    static constexpr int maxRemembered = 16;
};
} // namespace zq::platform
