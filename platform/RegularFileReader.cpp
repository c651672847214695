/*
 * Reads a file that must be a regular file of at most maxBytes, either whole into memory or chunk
 * by chunk through a callback. Type and size are checked by path, then again on the opened
 * descriptor, so something else put there between the two checks is caught. Each function returns
 * an empty string on success or a phrase that says what was wrong.
 */
#include "platform/RegularFileReader.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zq::platform
{
namespace
{
juce::String describeType (mode_t mode)
{
    if (S_ISDIR (mode))
        return "a folder, not a regular file";
    if (S_ISFIFO (mode))
        return "a named pipe, not a regular file";
    if (S_ISCHR (mode) || S_ISBLK (mode))
        return "a device, not a regular file";
    if (S_ISSOCK (mode))
        return "a socket, not a regular file";
    return "not a regular file";
}

juce::String tooLarge (juce::int64 maxBytes)
{
    return "more than the " + juce::String (maxBytes) + " bytes a stored file may have";
}

// Closes the descriptor on every return path; a negative descriptor from a failed open is left
// alone.
class Descriptor
{
public:
    explicit Descriptor (int fd) : fd (fd) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close (fd);
    }
    Descriptor (const Descriptor&) = delete;
    Descriptor& operator= (const Descriptor&) = delete;

    const int fd;
};
} // namespace

juce::String RegularFileReader::read (const juce::File& file, juce::int64 maxBytes, juce::MemoryBlock& bytes)
{
    // Emptied first, so the caller gets an empty block whenever a problem is returned.
    bytes.reset();
    juce::MemoryOutputStream data;
    // Room for the whole file at once: grown chunk by chunk, the stream would
    // copy a large file over and over.
    if (const auto size = file.getSize(); size > 0 && size <= maxBytes)
        data.preallocate ((size_t) size);
    // Each chunk goes through this one 64 KiB stack buffer.
    char buffer[65536];
    const auto problem = readInChunks (file, maxBytes, buffer, sizeof (buffer), [&data] (const char* chunk, size_t size)
    {
        data.write (chunk, size);
        return true;
    });
    if (problem.isEmpty())
        bytes = data.getMemoryBlock();
    return problem;
}

juce::String RegularFileReader::readInChunks (const juce::File& file, juce::int64 maxBytes, char* buffer,
                                              size_t bufferBytes,
                                              const std::function<bool (const char* data, size_t size)>& takeChunk)
{
    const auto path = file.getFullPathName();

    // Follows symbolic links, as open does below, so both checks see the same target.
    struct stat before {};
    if (::stat (path.toRawUTF8(), &before) != 0)
        return "cannot be found (" + juce::String (std::strerror (errno)) + ")";
    if (! S_ISREG (before.st_mode))
        return describeType (before.st_mode);
    // Refused before opening; the growth check in the read loop catches a file that grows later.
    if ((juce::int64) before.st_size > maxBytes)
        return tooLarge (maxBytes);

    // O_NONBLOCK: should a named pipe have been put there since, opening it
    // returns at once instead of waiting for a writer.
    const Descriptor in (::open (path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (in.fd < 0)
        return "cannot be opened (" + juce::String (std::strerror (errno)) + ")";

    struct stat opened {};
    // Checks what was actually opened, not what the path named at the earlier check.
    if (::fstat (in.fd, &opened) != 0)
        return "cannot be examined (" + juce::String (std::strerror (errno)) + ")";
    if (! S_ISREG (opened.st_mode))
        return describeType (opened.st_mode);
    if ((juce::int64) opened.st_size > maxBytes)
        return tooLarge (maxBytes);

    juce::int64 total = 0;
    for (;;)
    {
        const auto got = ::read (in.fd, buffer, bufferBytes);
        // An interrupted read is retried.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return "cannot be read (" + juce::String (std::strerror (errno)) + ")";
        if (got == 0)
            return {};
        // Example: with maxBytes 100, a file that grows to 120 bytes fails once total reaches 120,
        // and that chunk is never handed to takeChunk.
        total += got;
        if (total > maxBytes)
            return tooLarge (maxBytes) + " (it grew while being read)";
        // A callback returning false ends the read early, and that still counts as success.
        if (! takeChunk (buffer, (size_t) got))
            return {};
    }
}

// True only when the path exists and is not a regular file; a missing path gives false.
bool RegularFileReader::isSomethingElse (const juce::File& file)
{
    struct stat status {};
    if (::stat (file.getFullPathName().toRawUTF8(), &status) != 0)
        return false;
    return ! S_ISREG (status.st_mode);
}
} // namespace zq::platform
