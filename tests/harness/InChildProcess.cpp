#include "harness/InChildProcess.h"

#include "platform/FaultTrap.h"

#include <execinfo.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

namespace zq::test
{
bool becomeUnprivileged()
{
    constexpr uid_t nobody = 65534;
    constexpr gid_t nogroup = 65534;
    // Dropping the user id after the groups clears the capability sets.
    return setgroups (0, nullptr) == 0
           && setresgid (nogroup, nogroup, nogroup) == 0
           && setresuid (nobody, nobody, nobody) == 0
           && geteuid() == nobody;
}

namespace
{
void writeSignalReport (int signalNumber, siginfo_t*, void*)
{
    // Only async-signal-safe calls: the process is dying of this signal.
    char text[64] = "child process ended by signal ";
    std::size_t length = std::strlen (text);
    char digits[8];
    int count = 0;
    for (int n = signalNumber; n > 0 && count < 7; n /= 10)
        digits[count++] = (char) ('0' + n % 10);
    while (count > 0)
        text[length++] = digits[--count];
    text[length++] = '\n';
    (void) ! write (STDERR_FILENO, text, length);
    void* frames[16];
    backtrace_symbols_fd (frames, backtrace (frames, 16), STDERR_FILENO);
}
} // namespace

void reportFatalSignals()
{
    // backtrace() loads its unwinder on first use: not inside the handler.
    void* frames[2];
    backtrace (frames, 2);
    FaultTrap::setCrashHook (&writeSignalReport);
}

bool setResourceLimit (int resource, unsigned long long value)
{
    rlimit limit {};
    limit.rlim_cur = (rlim_t) value;
    limit.rlim_max = (rlim_t) value;
    return setrlimit ((__rlimit_resource_t) resource, &limit) == 0;
}

bool becomeUserWithLimit (int resource, unsigned long long value)
{
    if (! setResourceLimit (resource, value))
        return false;
    return geteuid() != 0 || becomeUnprivileged();
}
} // namespace zq::test
