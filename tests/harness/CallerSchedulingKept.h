#pragma once

#include <pthread.h>
#include <sched.h>

namespace zq::test
{
// Keeps the calling thread's affinity and scheduling policy as they were
// when it was made, and gives them back when it goes, whatever ran on the
// thread meanwhile (code that pins its caller to one core at real-time
// priority, say).
class CallerSchedulingKept final
{
public:
    CallerSchedulingKept()
    {
        CPU_ZERO (&cores);
        hasCores = sched_getaffinity (0, sizeof (cores), &cores) == 0;
        hasSchedule = pthread_getschedparam (pthread_self(), &policy, &param) == 0;
    }

    ~CallerSchedulingKept()
    {
        if (hasSchedule)
            pthread_setschedparam (pthread_self(), policy, &param);
        if (hasCores)
            sched_setaffinity (0, sizeof (cores), &cores);
    }

    CallerSchedulingKept (const CallerSchedulingKept&) = delete;
    CallerSchedulingKept& operator= (const CallerSchedulingKept&) = delete;

private:
    cpu_set_t cores;
    bool hasCores = false;
    int policy = SCHED_OTHER;
    sched_param param {};
    bool hasSchedule = false;
};
} // namespace zq::test
