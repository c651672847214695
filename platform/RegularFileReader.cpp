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
    bytes.reset();
    const auto path = file.getFullPathName();

    struct stat before {};
    if (::stat (path.toRawUTF8(), &before) != 0)
        return "cannot be found (" + juce::String (std::strerror (errno)) + ")";
    if (! S_ISREG (before.st_mode))
        return describeType (before.st_mode);

    // O_NONBLOCK: should a named pipe have been put there since, opening it
    // returns at once instead of waiting for a writer.
    const Descriptor in (::open (path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (in.fd < 0)
        return "cannot be opened (" + juce::String (std::strerror (errno)) + ")";

    struct stat opened {};
    if (::fstat (in.fd, &opened) != 0)
        return "cannot be examined (" + juce::String (std::strerror (errno)) + ")";
    if (! S_ISREG (opened.st_mode))
        return describeType (opened.st_mode);
    if ((juce::int64) opened.st_size > maxBytes)
        return tooLarge (maxBytes);

    juce::MemoryOutputStream data;
    char buffer[65536];
    for (;;)
    {
        const auto got = ::read (in.fd, buffer, sizeof (buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return "cannot be read (" + juce::String (std::strerror (errno)) + ")";
        if (got == 0)
            break;
        data.write (buffer, (size_t) got);
        if ((juce::int64) data.getDataSize() > maxBytes)
            return tooLarge (maxBytes) + " (it grew while being read)";
    }
    bytes = data.getMemoryBlock();
    return {};
}

bool RegularFileReader::isSomethingElse (const juce::File& file)
{
    struct stat status {};
    if (::stat (file.getFullPathName().toRawUTF8(), &status) != 0)
        return false;
    return ! S_ISREG (status.st_mode);
}
} // namespace zq::platform
