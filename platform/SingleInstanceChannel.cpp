#include "platform/SingleInstanceChannel.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zq::platform
{
namespace
{
// A forwarded command line is short; anything longer is cut, not refused.
constexpr size_t maxMessageBytes = 65536;
// Generous: the running instance answers from its own thread at once, but a
// loaded machine may be slow to schedule it.
constexpr int replyTimeoutMs = 10000;
constexpr char acknowledgement = '+';

bool fillAddress (sockaddr_un& address, const juce::File& socket)
{
    const auto path = socket.getFullPathName().toStdString();
    std::memset (&address, 0, sizeof (address));
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof (address.sun_path))
        return false;
    std::memcpy (address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool isPrivateFolderOfThisUser (const char* path)
{
    struct stat info {};
    if (lstat (path, &info) != 0)
        return false;
    return S_ISDIR (info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

bool writeAll (int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const auto written = ::send (fd, data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= (size_t) written;
    }
    return true;
}

// Held while a start decides whether to claim, forward or clear a stale
// socket: without it, a start that found the socket dead could unlink the
// one a racing start had just bound. Released when the descriptor closes.
class ClaimLock
{
public:
    explicit ClaimLock (const juce::File& socket)
        : fd (::open ((socket.getFullPathName() + ".lock").toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        while (fd >= 0 && flock (fd, LOCK_EX) != 0 && errno == EINTR) {}
    }
    ~ClaimLock()
    {
        if (fd >= 0)
            ::close (fd);
    }

private:
    const int fd;
};

// Whether the file at path is the very socket this process bound.
bool isSameFile (const juce::File& path, dev_t device, ino_t inode)
{
    struct stat info {};
    return lstat (path.getFullPathName().toRawUTF8(), &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

bool waitReadable (int fd, int timeoutMs)
{
    pollfd p { fd, POLLIN, 0 };
    for (;;)
    {
        const int ready = poll (&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}
} // namespace

SingleInstanceChannel::~SingleInstanceChannel()
{
    release();
}

juce::File SingleInstanceChannel::privateRuntimeFolder()
{
    if (const char* runtime = std::getenv ("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
        if (isPrivateFolderOfThisUser (runtime))
            return juce::File (juce::String::fromUTF8 (runtime));

    // No usable runtime folder (a plain ssh session, a container): a folder
    // of our own under /tmp, made private before anything is put into it.
    const auto path = "/tmp/zq-corvane-" + std::to_string (geteuid());
    mkdir (path.c_str(), 0700);
    if (! isPrivateFolderOfThisUser (path.c_str()))
        return {};
    return juce::File (path);
}

juce::File SingleInstanceChannel::socketFileFor (const juce::File& settingsFolder)
{
    const auto folder = privateRuntimeFolder();
    if (folder == juce::File())
        return {};
    const auto fingerprint = juce::String::toHexString (settingsFolder.getFullPathName().hashCode64());
    return folder.getChildFile ("ZQCorvane-" + fingerprint + ".socket");
}

SingleInstanceChannel::Outcome SingleInstanceChannel::claimOrForward (const juce::File& settingsFolder,
                                                                      const juce::String& commandLine,
                                                                      StartHandler onAnotherStart)
{
    release();
    handler = std::move (onAnotherStart);
    const auto socket = socketFileFor (settingsFolder);
    if (socket == juce::File())
    {
        lastError = "no private runtime folder";
        return Outcome::failed;
    }

    // Two rounds: the second follows the removal of a socket that no process
    // answered on any more.
    const ClaimLock claiming (socket);
    for (int round = 0; round < 2; ++round)
    {
        if (bindListener (socket))
        {
            socketFile = socket;
            struct stat info {};
            if (lstat (socket.getFullPathName().toRawUTF8(), &info) == 0)
            {
                socketDevice = info.st_dev;
                socketInode = info.st_ino;
            }
            listener = std::thread ([this] { listen(); });
            return Outcome::claimed;
        }
        if (errno != EADDRINUSE)
        {
            lastError = juce::String ("cannot listen on ") + socket.getFullPathName() + ": " + juce::String (std::strerror (errno));
            return Outcome::failed;
        }

        bool refused = false;
        if (forwardTo (socket, commandLine, refused))
            return Outcome::forwarded;
        if (! refused)
        {
            lastError = "the running instance did not answer on " + socket.getFullPathName();
            return Outcome::failed;
        }
        ::unlink (socket.getFullPathName().toRawUTF8());
    }
    lastError = "the socket " + socket.getFullPathName() + " stays taken";
    return Outcome::failed;
}

bool SingleInstanceChannel::bindListener (const juce::File& socket)
{
    sockaddr_un address {};
    if (! fillAddress (address, socket))
    {
        errno = ENAMETOOLONG;
        return false;
    }

    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;

    // The folder is private already; the socket itself is closed to others
    // as well, in case the folder is the shared fall-back.
    const auto previousMask = umask (077);
    const bool bound = ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
    const int bindError = errno;
    umask (previousMask);

    if (! bound || ::listen (fd, 8) != 0 || pipe2 (wakePipe, O_CLOEXEC) != 0)
    {
        const int error = bound ? errno : bindError;
        ::close (fd);
        if (bound)
            ::unlink (socket.getFullPathName().toRawUTF8());
        errno = error;
        return false;
    }
    listenFd = fd;
    return true;
}

bool SingleInstanceChannel::forwardTo (const juce::File& socket, const juce::String& commandLine, bool& refused)
{
    sockaddr_un address {};
    if (! fillAddress (address, socket))
        return false;

    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;

    bool delivered = false;
    if (::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
    {
        refused = (errno == ECONNREFUSED || errno == ENOENT);
    }
    else
    {
        const auto text = commandLine.toStdString();
        if (writeAll (fd, text.data(), text.size()) && ::shutdown (fd, SHUT_WR) == 0
            && waitReadable (fd, replyTimeoutMs))
        {
            char reply = 0;
            delivered = ::recv (fd, &reply, 1, 0) == 1 && reply == acknowledgement;
        }
    }
    ::close (fd);
    return delivered;
}

void SingleInstanceChannel::listen()
{
    for (;;)
    {
        pollfd watched[2] { { listenFd, POLLIN, 0 }, { wakePipe[0], POLLIN, 0 } };
        if (poll (watched, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        if (watched[1].revents != 0)
            return;
        if ((watched[0].revents & POLLIN) == 0)
            continue;

        const int connection = ::accept4 (listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0)
        {
            serve (connection);
            ::close (connection);
        }
    }
}

void SingleInstanceChannel::serve (int connection)
{
    // Only a process of this same user may bring the window forward.
    ucred peer {};
    socklen_t size = sizeof (peer);
    if (getsockopt (connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid())
        return;

    std::string message;
    char chunk[4096];
    while (message.size() < maxMessageBytes && waitReadable (connection, replyTimeoutMs))
    {
        const auto received = ::recv (connection, chunk, sizeof (chunk), 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0)
            break;
        message.append (chunk, (size_t) received);
    }

    if (handler)
        handler (juce::String::fromUTF8 (message.data(), (int) message.size()));
    writeAll (connection, &acknowledgement, 1);
}

void SingleInstanceChannel::release()
{
    if (listener.joinable())
    {
        const char wake = 0;
        [[maybe_unused]] const auto ignored = ::write (wakePipe[1], &wake, 1);
        listener.join();
    }
    for (int* fd : { &listenFd, &wakePipe[0], &wakePipe[1] })
    {
        if (*fd >= 0)
            ::close (*fd);
        *fd = -1;
    }
    // Only our own socket: one that replaced it (ours was removed, and a
    // later start bound its own) belongs to a live peer.
    if (socketFile != juce::File())
    {
        const ClaimLock claiming (socketFile);
        if (isSameFile (socketFile, socketDevice, socketInode))
            ::unlink (socketFile.getFullPathName().toRawUTF8());
    }
    socketFile = juce::File();
}
} // namespace zq::platform
