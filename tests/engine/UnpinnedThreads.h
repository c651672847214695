#pragma once

#include "platform/ThreadControl.h"

#include <atomic>
#include <cerrno>

namespace zq::test
{
// Threads as an unprivileged process gets them: nothing is pinned and nothing
// runs real-time; the requests are only counted. Other test processes on
// this machine pin spinning real-time threads to the same cores as the
// engine's audio core, and a device thread pinned beside them can starve for
// seconds, which the heartbeat would rightly take for a lost device.
class UnpinnedThreads final : public platform::ThreadControl
{
public:
    AffinityResult pinThreadToCore (pthread_t, int core) noexcept override
    {
        lastPinnedCore = core;
        return {};
    }

    AffinityResult setThreadAffinityMask (pthread_t, uint64_t) noexcept override { return {}; }

    platform::OsResult setTimeCriticalPriority (pthread_t) noexcept override
    {
        ++timeCriticalRequests;
        return platform::OsResult::failure (EPERM);
    }

    std::atomic<int> lastPinnedCore { -1 };
    std::atomic<int> timeCriticalRequests { 0 };
};
} // namespace zq::test
