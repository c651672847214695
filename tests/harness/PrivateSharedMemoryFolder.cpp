#include "harness/PrivateSharedMemoryFolder.h"

#include <cstdio>
#include <string>

#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zq::test
{
namespace
{
bool sharedMemoryFolderIsPrivate = false;

bool writeProcFile (const char* path, const std::string& text)
{
    FILE* file = std::fopen (path, "w");
    if (file == nullptr)
        return false;
    const bool written = std::fputs (text.c_str(), file) >= 0;
    return std::fclose (file) == 0 && written;
}

// A user without root may still make a mount namespace inside a user
// namespace of its own, in which it stays the same user (its id mapped to
// itself). The capabilities that namespace gives hold only inside it (no
// file, lock limit or priority of the machine answers to them); all but
// CAP_SYS_ADMIN, which mounts, are given up, so that whatever asks this
// process for its capabilities (the memory lock, the priority code) sees
// those of the user it is.
bool enterOwnUserNamespace()
{
    const auto uid = getuid();
    const auto gid = getgid();
    if (unshare (CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return false;
    if (! writeProcFile ("/proc/self/setgroups", "deny")
        || ! writeProcFile ("/proc/self/uid_map", std::to_string (uid) + " " + std::to_string (uid) + " 1")
        || ! writeProcFile ("/proc/self/gid_map", std::to_string (gid) + " " + std::to_string (gid) + " 1"))
        return false;

    __user_cap_header_struct header {};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[2] {};
    data[CAP_SYS_ADMIN / 32].effective = data[CAP_SYS_ADMIN / 32].permitted = 1u << (CAP_SYS_ADMIN % 32);
    return syscall (SYS_capset, &header, data) == 0;
}
} // namespace

bool PrivateSharedMemoryFolder::enter()
{
    if (unshare (CLONE_NEWNS) != 0 && (geteuid() == 0 || ! enterOwnUserNamespace()))
        return false;
    // The new namespace starts as a copy whose mounts still propagate to the
    // machine's: made private first, so the empty folder stays ours.
    if (mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || mount ("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return false; // still the machine's /dev/shm: the tests take turns
    sharedMemoryFolderIsPrivate = true;
    return true;
}

bool PrivateSharedMemoryFolder::isPrivate()
{
    return sharedMemoryFolderIsPrivate;
}
} // namespace zq::test
