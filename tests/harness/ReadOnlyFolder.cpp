/*
 * Makes a folder read-only for a test child in one of two ways, chosen at construction by whether
 * the effective user is root. For other users, the constructor clears the write bits in the test
 * process and the destructor puts them back. For root, the test process is left alone:
 * enterInChild or commandFor builds a read-only bind mount inside a private mount namespace.
 */
#include "harness/ReadOnlyFolder.h"

#include <cerrno>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zq::test
{
namespace
{
juce::String failed (const char* what)
{
    return juce::String (what) + ": " + juce::String (std::strerror (errno));
}
} // namespace

ReadOnlyFolder::ReadOnlyFolder (const juce::File& folderToLock) : folder (folderToLock), asRoot (::geteuid() == 0)
{
    // Root ignores write bits, so nothing is changed here and the destructor has nothing to undo.
    if (asRoot)
        return;
    struct stat status {};
    if (::stat (folder.getFullPathName().toRawUTF8(), &status) == 0)
    {
        // Keeps the permission bits with setuid, setgid and sticky, and the mask 0555 then clears
        // only the three write bits: 0755 becomes 0555.
        previousMode = status.st_mode & 07777;
        ::chmod (folder.getFullPathName().toRawUTF8(), previousMode & 0555);
    }
}

ReadOnlyFolder::~ReadOnlyFolder()
{
    if (! asRoot && previousMode != 0)
        ::chmod (folder.getFullPathName().toRawUTF8(), (mode_t) previousMode);
}

juce::String ReadOnlyFolder::enterInChild() const
{
    const auto path = folder.getFullPathName();
    if (! asRoot)
        return ::access (path.toRawUTF8(), W_OK) != 0 ? juce::String() : "the folder is still writable";

    // The mounts below stay in this process's own namespace, and no mount
    // made there reaches the rest of the system.
    if (::unshare (CLONE_NEWNS) != 0)
        return failed ("unshare(CLONE_NEWNS)");
    // Without this, the mounts would still propagate back to the parent namespace, and the bind
    // mount would be seen outside it.
    if (::mount ("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed ("making the mounts private");
    // Binding the folder onto itself gives it a mount of its own, which the remount can make
    // read-only without touching the filesystem it lies on.
    if (::mount (path.toRawUTF8(), path.toRawUTF8(), nullptr, MS_BIND, nullptr) != 0)
        return failed ("bind-mounting the folder");
    if (::mount (nullptr, path.toRawUTF8(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return failed ("remounting it read-only");
    return {};
}

std::vector<std::string> ReadOnlyFolder::commandFor (const std::vector<std::string>& program) const
{
    if (! asRoot)
        return program;
    // The shell makes the mount inside the new namespace, then becomes the
    // program (same process: a signal to it reaches the program).
    std::vector<std::string> command { "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                       "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && exec \"$@\"",
                                       "sh", folder.getFullPathName().toStdString() };
    command.insert (command.end(), program.begin(), program.end());
    return command;
}

juce::String ReadOnlyFolder::means() const
{
    return asRoot ? "a read-only bind mount in the process's own mount namespace" : "a folder without write rights";
}
} // namespace zq::test
