#include "harness/PrivateSharedMemoryFolder.h"

#include <sched.h>
#include <sys/mount.h>

namespace zq::test
{
namespace
{
bool sharedMemoryFolderIsPrivate = false;
} // namespace

bool PrivateSharedMemoryFolder::enter()
{
    if (unshare (CLONE_NEWNS) != 0)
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
