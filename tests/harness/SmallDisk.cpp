/*
 * Mounts a tmpfs of the given byte size on a folder, and only when the process's mount namespace
 * is private; otherwise problem holds the reason and nothing is mounted.
 */
#include "harness/SmallDisk.h"

#include "harness/PrivateSharedMemoryFolder.h"

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

namespace zq::test
{
SmallDisk::SmallDisk (const juce::File& folderToMount, juce::int64 bytes) : folder (folderToMount)
{
    if (! PrivateSharedMemoryFolder::isPrivate())
    {
        problem = "this test process has no mount namespace of its own (it needs root or CAP_SYS_ADMIN)";
        return;
    }
    folder.createDirectory();
    const auto options = "size=" + juce::String (bytes) + ",mode=0755";
    if (::mount ("tmpfs", folder.getFullPathName().toRawUTF8(), "tmpfs", MS_NOSUID | MS_NODEV,
                 options.toRawUTF8()) != 0)
    {
        problem = "mounting a tmpfs: " + juce::String (std::strerror (errno));
        return;
    }
    mounted = true;
}

SmallDisk::~SmallDisk()
{
    // MNT_DETACH unmounts lazily, so files still open inside do not make the unmount fail.
    if (mounted)
        ::umount2 (folder.getFullPathName().toRawUTF8(), MNT_DETACH);
}
} // namespace zq::test
