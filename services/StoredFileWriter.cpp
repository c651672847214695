/*
 * Replaces a file by writing a hidden temporary sibling, flushing it, reading it back byte for
 * byte, renaming it over the target and syncing the folder. Any failure removes the temporary and
 * leaves the target as it was. keepCopy gives a file a second name, or copies it through the same
 * checked write. Tests steer the disk through the globals below, which the scoped classes set and
 * reset.
 */
#include "services/StoredFileWriter.h"

#include "platform/RegularFileReader.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zq
{
namespace
{
// The test seam's disk: bytes still free (-1: no limit) and whether second
// names are refused.
std::atomic<juce::int64> bytesFreeForTest { -1 };
// When set, keepCopy never links and always copies bytes.
std::atomic<bool> noHardLinksForTest { false };
// The seam's target onto which a rename fails; empty: none.
std::mutex refusedRenameLock;
// Guarded by refusedRenameLock, since a String cannot be read and written atomically.
juce::String refusedRenameForTest;

bool renameRefusedBySeam (const juce::File& target)
{
    const std::lock_guard<std::mutex> lock (refusedRenameLock);
    return refusedRenameForTest.isNotEmpty() && refusedRenameForTest == target.getFullPathName();
}

juce::String systemWords (int error)
{
    return juce::String (std::strerror (error));
}

juce::Result failure (const juce::String& what, int error)
{
    return juce::Result::fail (what + ": " + systemWords (error));
}

const char* pathOf (const juce::File& file)
{
    return file.getFullPathName().toRawUTF8();
}

// How many of numBytes the seam's disk still takes; numBytes without a seam.
size_t takenBySeam (size_t numBytes)
{
    // With no limit (-1) the loop never runs. For free 100 and numBytes 300, taken is 100 and free
    // drops to 0; the next call takes 0. A failed exchange reloads free and tries again.
    for (auto free = bytesFreeForTest.load(); free >= 0;)
    {
        const auto taken = (juce::int64) std::min ((juce::uint64) numBytes, (juce::uint64) free);
        if (bytesFreeForTest.compare_exchange_weak (free, free - taken))
            return (size_t) taken;
    }
    return numBytes;
}

// Every byte, or the reason the disk took fewer: a short write is repeated
// for the rest, which then fails with the system's reason.
juce::Result writeAll (int fd, const juce::File& file, const char* data, size_t numBytes)
{
    size_t done = 0;
    while (done < numBytes)
    {
        const auto allowed = takenBySeam (numBytes - done);
        // The seam's full disk fails the way a real one does, with ENOSPC.
        const auto written = allowed == 0 ? (errno = ENOSPC, (ssize_t) -1) : ::write (fd, data + done, allowed);
        // An interrupted write wrote nothing and is simply tried again.
        if (written < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes also stops the loop, which would otherwise spin forever.
        if (written <= 0)
            return juce::Result::fail ("writing " + file.getFileName() + " stopped after " + juce::String ((juce::uint64) done)
                                       + " of " + juce::String ((juce::uint64) numBytes) + " bytes: "
                                       + (written < 0 ? systemWords (errno) : juce::String ("the disk took no more")));
        done += (size_t) written;
    }
    return juce::Result::ok();
}

juce::Result writeFlushed (const juce::File& file, const void* data, size_t numBytes)
{
    // O_NOFOLLOW makes a link at this path fail the open rather than be written through; O_TRUNC
    // empties any leftover.
    const auto fd = ::open (pathOf (file), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return failure ("could not create " + file.getFullPathName(), errno);

    auto result = writeAll (fd, file, static_cast<const char*> (data), numBytes);
    // The data must be on disk before the rename makes it the stored file.
    if (result.wasOk() && ::fsync (fd) != 0)
        result = failure ("flushing " + file.getFileName() + " to disk", errno);
    // Some file systems report a failed write only when the file closes.
    if (::close (fd) != 0 && result.wasOk())
        result = failure ("closing " + file.getFileName(), errno);
    return result;
}

// The file as it now lies on disk holds exactly these bytes.
juce::Result checkReadBack (const juce::File& file, const void* data, size_t numBytes)
{
    char buffer[65536];
    size_t offset = 0;
    bool same = true;
    const auto problem = platform::RegularFileReader::readInChunks (
        file, (juce::int64) numBytes, buffer, sizeof (buffer), [&] (const char* chunk, size_t size) {
            // A mismatch, or more bytes on disk than were written, returns false and stops the
            // reading.
            same = offset + size <= numBytes && std::memcmp (static_cast<const char*> (data) + offset, chunk, size) == 0;
            offset += size;
            return same;
        });
    if (problem.isNotEmpty())
        return juce::Result::fail ("reading " + file.getFileName() + " back: " + problem);
    // The offset check catches a file shorter than what was written.
    if (! same || offset != numBytes)
        return juce::Result::fail (file.getFileName() + " does not hold the " + juce::String ((juce::uint64) numBytes)
                                   + " bytes written to it");
    return juce::Result::ok();
}

// Nothing but a file (or a link) may be in the way of a file about to be
// written: a leftover is removed, a folder fails the write.
juce::Result clearPlaceOf (const juce::File& file)
{
    struct stat status {};
    // lstat looks at a link itself, not at its target; nothing there means nothing to clear.
    if (::lstat (pathOf (file), &status) != 0)
        return juce::Result::ok();
    if (S_ISDIR (status.st_mode))
        return juce::Result::fail ("a folder is in the place of " + file.getFullPathName());
    // Removes the file or the link only, never what a link points at.
    if (::unlink (pathOf (file)) != 0)
        return failure ("could not remove the leftover " + file.getFullPathName(), errno);
    return juce::Result::ok();
}

void syncFolderOf (const juce::File& file)
{
    // The data is on disk already; this keeps the new name across a power
    // loss. A file system that cannot sync a folder has nothing to do here.
    const auto fd = ::open (pathOf (file.getParentDirectory()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        ::fsync (fd);
        ::close (fd);
    }
}
} // namespace

juce::File StoredFileWriter::temporaryFileFor (const juce::File& target)
{
    // Same folder, so the rename stays on one file system.
    return target.getSiblingFile ("." + target.getFileName() + ".tmp");
}

juce::Result StoredFileWriter::writeChecked (const juce::File& file, const void* data, size_t numBytes)
{
    auto result = clearPlaceOf (file);
    if (result.wasOk())
        result = writeFlushed (file, data, numBytes);
    if (result.wasOk())
        result = checkReadBack (file, data, numBytes);
    // A file that failed any step is removed rather than left half written.
    if (result.failed())
        ::unlink (pathOf (file));
    return result;
}

juce::Result StoredFileWriter::moveInPlace (const juce::File& from, const juce::File& to)
{
    // A refusal by the seam is reported as an I/O error.
    const bool refused = renameRefusedBySeam (to);
    if (refused || ::rename (pathOf (from), pathOf (to)) != 0)
        return failure ("could not put " + from.getFileName() + " in the place of " + to.getFullPathName(),
                        refused ? EIO : errno);
    syncFolderOf (to);
    return juce::Result::ok();
}

juce::Result StoredFileWriter::replaceWithData (const juce::File& target, const void* data, size_t numBytes)
{
    // Checked before the temporary is made, so nothing is left behind.
    if (target.isDirectory())
        return juce::Result::fail ("a folder is in the place of " + target.getFullPathName());
    // A missing parent folder is created first.
    if (! target.getParentDirectory().isDirectory())
        if (const auto made = target.getParentDirectory().createDirectory(); made.failed())
            return made;

    const auto temporary = temporaryFileFor (target);
    auto result = writeChecked (temporary, data, numBytes);
    if (result.wasOk())
        result = moveInPlace (temporary, target);
    // The rename is the last step, so on any failure the target is untouched and only the
    // temporary needs removing.
    if (result.failed())
        ::unlink (pathOf (temporary));
    return result;
}

juce::Result StoredFileWriter::replaceWithText (const juce::File& target, const juce::String& text)
{
    const auto* utf8 = text.toRawUTF8();
    // strlen stops at the first zero byte of the UTF-8 text.
    return replaceWithData (target, utf8, std::strlen (utf8));
}

juce::Result StoredFileWriter::replaceWithXml (const juce::File& target, const juce::XmlElement& document)
{
    juce::MemoryOutputStream out;
    // Serialised into memory first, so the whole byte count is known before anything touches the
    // disk.
    document.writeTo (out, juce::XmlElement::TextFormat());
    return replaceWithData (target, out.getData(), out.getDataSize());
}

juce::Result StoredFileWriter::keepCopy (const juce::File& source, const juce::File& copy)
{
    if (const auto cleared = clearPlaceOf (copy); cleared.failed())
        return cleared;
    // A hard link shares the source's data without copying; when linking fails, the bytes are read
    // and written instead.
    if (! noHardLinksForTest.load() && ::link (pathOf (source), pathOf (copy)) == 0)
        return juce::Result::ok();

    juce::MemoryBlock bytes;
    // The largest limit reads the source whole, however big.
    const auto problem = platform::RegularFileReader::read (source, std::numeric_limits<juce::int64>::max(), bytes);
    if (problem.isNotEmpty())
        return juce::Result::fail ("reading " + source.getFullPathName() + ": " + problem);
    return writeChecked (copy, bytes.getData(), bytes.getSize());
}

StoredFileWriter::ScopedDiskLimit::ScopedDiskLimit (juce::int64 bytesFree, bool noHardLinks)
{
    // Sets the globals outright; the destructor goes back to no limit instead of restoring an
    // enclosing scope's values.
    bytesFreeForTest = bytesFree;
    noHardLinksForTest = noHardLinks;
}

StoredFileWriter::ScopedDiskLimit::~ScopedDiskLimit()
{
    bytesFreeForTest = -1;
    noHardLinksForTest = false;
}

StoredFileWriter::ScopedRefusedRename::ScopedRefusedRename (const juce::File& target)
{
    const std::lock_guard<std::mutex> lock (refusedRenameLock);
    refusedRenameForTest = target.getFullPathName();
}

StoredFileWriter::ScopedRefusedRename::~ScopedRefusedRename()
{
    const std::lock_guard<std::mutex> lock (refusedRenameLock);
    refusedRenameForTest.clear();
}
} // namespace zq
