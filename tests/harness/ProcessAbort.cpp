/*
 * Ends the process by SIGABRT with no core file: it zeroes the core size limit, restores the
 * default action, unblocks the signal, raises it, and uses _exit if raising ever returns.
 */
#include "harness/ProcessAbort.h"

#include <csignal>

#include <sys/resource.h>
#include <unistd.h>

namespace zq::test
{
void abortThisProcess()
{
    const rlimit noCore {};
    setrlimit (RLIMIT_CORE, &noCore);

    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigaction (SIGABRT, &byDefault, nullptr);
    sigset_t abortOnly;
    sigemptyset (&abortOnly);
    sigaddset (&abortOnly, SIGABRT);
    sigprocmask (SIG_UNBLOCK, &abortOnly, nullptr);
    raise (SIGABRT);
    _exit (128 + SIGABRT);
}
} // namespace zq::test
