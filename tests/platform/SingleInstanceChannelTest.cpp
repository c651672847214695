#include "platform/SingleInstanceChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zq::platform
{
namespace
{
// Points XDG_RUNTIME_DIR at a private folder of this test.
class PrivateRuntimeFolder
{
public:
    explicit PrivateRuntimeFolder (int mode = 0700)
    {
        folder = juce::File::createTempFile ("zq-run");
        folder.createDirectory();
        chmod (folder.getFullPathName().toRawUTF8(), (mode_t) mode);
        const char* old = std::getenv ("XDG_RUNTIME_DIR");
        hadPrevious = old != nullptr;
        if (hadPrevious)
            previous = old;
        setenv ("XDG_RUNTIME_DIR", folder.getFullPathName().toRawUTF8(), 1);
    }
    ~PrivateRuntimeFolder()
    {
        if (hadPrevious)
            setenv ("XDG_RUNTIME_DIR", previous.c_str(), 1);
        else
            unsetenv ("XDG_RUNTIME_DIR");
        folder.deleteRecursively();
    }
    juce::File folder;

private:
    bool hadPrevious = false;
    std::string previous;
};

struct Received
{
    std::mutex lock;
    juce::StringArray lines;
    void add (const juce::String& line)
    {
        const std::lock_guard<std::mutex> guard (lock);
        lines.add (line);
    }
};

const juce::File settingsA ("/home/someone/.config/Zantoq/ZQCorvane");
const juce::File settingsB ("/home/other/.config/Zantoq/ZQCorvane");

TEST (SingleInstanceChannelTest, LaterStartIsHandedToTheRunningInstance)
{
    PrivateRuntimeFolder runtime;
    Received received;
    SingleInstanceChannel running;
    ASSERT_EQ (running.claimOrForward (settingsA, "", [&] (const juce::String& line) { received.add (line); }),
               SingleInstanceChannel::Outcome::claimed);
    EXPECT_TRUE (SingleInstanceChannel::socketFileFor (settingsA).isAChildOf (runtime.folder));

    // The hand-over returns only once the running instance has the line.
    SingleInstanceChannel later;
    EXPECT_EQ (later.claimOrForward (settingsA, "--second start", {}), SingleInstanceChannel::Outcome::forwarded);
    EXPECT_EQ (received.lines, juce::StringArray ("--second start"));

    // Other settings, another instance.
    SingleInstanceChannel elsewhere;
    EXPECT_EQ (elsewhere.claimOrForward (settingsB, "", {}), SingleInstanceChannel::Outcome::claimed);

    // Once the running one lets go, the next start becomes the instance.
    running.release();
    EXPECT_FALSE (SingleInstanceChannel::socketFileFor (settingsA).exists());
    SingleInstanceChannel next;
    EXPECT_EQ (next.claimOrForward (settingsA, "", {}), SingleInstanceChannel::Outcome::claimed);
}

// A process that died without removing its socket leaves a file nobody
// answers on: the next start takes its place.
TEST (SingleInstanceChannelTest, SocketOfADeadInstanceIsReplaced)
{
    PrivateRuntimeFolder runtime;
    const auto socketFile = SingleInstanceChannel::socketFileFor (settingsA);
    {
        const int fd = socket (AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy (address.sun_path, socketFile.getFullPathName().toRawUTF8());
        ASSERT_EQ (bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);
        close (fd);
    }
    ASSERT_TRUE (socketFile.exists());

    SingleInstanceChannel channel;
    EXPECT_EQ (channel.claimOrForward (settingsA, "", {}), SingleInstanceChannel::Outcome::claimed);
    SingleInstanceChannel later;
    EXPECT_EQ (later.claimOrForward (settingsA, "", {}), SingleInstanceChannel::Outcome::forwarded);
}

// An instance whose socket was taken away (and replaced by a later start's)
// must not remove the later one's when it ends: that live instance would
// lose every start after it.
TEST (SingleInstanceChannelTest, EndingLeavesAnotherInstancesSocketInPlace)
{
    PrivateRuntimeFolder runtime;
    const auto socketFile = SingleInstanceChannel::socketFileFor (settingsA);
    SingleInstanceChannel first;
    ASSERT_EQ (first.claimOrForward (settingsA, "", {}), SingleInstanceChannel::Outcome::claimed);
    ASSERT_EQ (::unlink (socketFile.getFullPathName().toRawUTF8()), 0);

    Received received;
    SingleInstanceChannel second;
    ASSERT_EQ (second.claimOrForward (settingsA, "", [&] (const juce::String& line) { received.add (line); }),
               SingleInstanceChannel::Outcome::claimed);

    first.release();
    EXPECT_TRUE (socketFile.exists());
    SingleInstanceChannel later;
    EXPECT_EQ (later.claimOrForward (settingsA, "--third", {}), SingleInstanceChannel::Outcome::forwarded);
    EXPECT_EQ (received.lines, juce::StringArray ("--third"));
}

// A runtime folder others may enter is not used; the fall-back under /tmp is
// made private to this user.
TEST (SingleInstanceChannelTest, RuntimeFolderOpenToOthersFallsBackToAPrivateOne)
{
    PrivateRuntimeFolder openFolder (0755);
    const auto folder = SingleInstanceChannel::privateRuntimeFolder();
    ASSERT_NE (folder, juce::File());
    EXPECT_NE (folder, openFolder.folder);
    EXPECT_EQ (folder.getFullPathName(), "/tmp/zq-corvane-" + juce::String ((int) geteuid()));

    struct stat info {};
    ASSERT_EQ (lstat (folder.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0700u);
    EXPECT_EQ (info.st_uid, geteuid());
}
} // namespace
} // namespace zq::platform
