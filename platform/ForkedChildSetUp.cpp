/*
 * Reads the descriptor bound before the fork; in the child, resets signals and closes descriptors,
 * by one close_range call or else one by one.
 */
#include "platform/ForkedChildSetUp.h"

#include <algorithm>
#include <csignal>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zq::platform
{
int ForkedChildSetUp::descriptorBound() noexcept
{
    rlimit limit {};
    // No limit, an unreadable one, or one above 65536 gives 65536, which keeps the close loop
    // bounded.
    if (getrlimit (RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        return (int) std::min<rlim_t> (limit.rlim_cur, 65536);
    return 65536;
}

void ForkedChildSetUp::restoreDefaultSignals() noexcept
{
    sigset_t none;
    sigemptyset (&none);
    sigprocmask (SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction (sig, &byDefault, nullptr);
}

void ForkedChildSetUp::closeDescriptors (int first, int last, int bound) noexcept
{
    if (first > last)
        return;
   #ifdef SYS_close_range
    // A failing call, as on a kernel without close_range, falls through to the loop.
    if (syscall (SYS_close_range, (unsigned) first, (unsigned) last, 0u) == 0)
        return;
   #endif
    for (int fd = first; fd <= last && fd < bound; ++fd)
        close (fd);
}
} // namespace zq::platform
