#include "harness/InChildProcess.h"

#include <grp.h>
#include <sys/resource.h>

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

bool setResourceLimit (int resource, unsigned long long value)
{
    rlimit limit {};
    limit.rlim_cur = (rlim_t) value;
    limit.rlim_max = (rlim_t) value;
    return setrlimit ((__rlimit_resource_t) resource, &limit) == 0;
}
} // namespace zq::test
