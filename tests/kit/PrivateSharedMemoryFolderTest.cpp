// A test process that says its /dev/shm is its own takes no turn with JACK,
// so the folder must really be unshared both ways: the JACK files of the
// process that started it (ctest, or a death test's parent) are not seen,
// and what this process's servers write stays out of that process's sight.

#include "harness/PrivateSharedMemoryFolder.h"

#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace zq::test
{
TEST (PrivateSharedMemoryFolder, NeitherSideSeesTheOthersFiles)
{
    if (! PrivateSharedMemoryFolder::isPrivate())
        GTEST_SKIP() << "no mount namespace for this process (it needs CAP_SYS_ADMIN): its JACK tests take turns on the machine-wide lock";

    const juce::File ours ("/dev/shm");
    const juce::File parents ("/proc/" + juce::String (getppid()) + "/root/dev/shm");
    if (geteuid() != 0 && ! parents.isDirectory())
    {
        // A user's process in a user namespace of its own cannot look into
        // its parent's: its own mount table shows the empty folder mounted
        // over the machine's, in a namespace whose mounts do not propagate.
        // The last mount on /dev/shm is the one in sight: ours (nosuid,
        // nodev, which the machine's has not here) and shared with no peer.
        const auto table = juce::File ("/proc/self/mountinfo").loadFileAsString();
        juce::String top;
        for (const auto& line : juce::StringArray::fromLines (table))
            if (juce::StringArray::fromTokens (line, " ", "")[4] == "/dev/shm")
                top = line;
        EXPECT_TRUE (top.contains (" /dev/shm rw,nosuid,nodev") && ! top.contains ("shared:")) << table;
        return;
    }
    ASSERT_TRUE (parents.isDirectory()) << parents.getFullPathName();

    const auto name = "zq-shm-probe-" + juce::String (getpid());
    const auto writtenByParentSide = parents.getChildFile (name + "-parent");
    const auto writtenHere = ours.getChildFile (name + "-here");
    ASSERT_TRUE (writtenByParentSide.replaceWithText ("x"));
    ASSERT_TRUE (writtenHere.replaceWithText ("x"));

    EXPECT_FALSE (ours.getChildFile (writtenByParentSide.getFileName()).exists());
    EXPECT_FALSE (parents.getChildFile (writtenHere.getFileName()).exists());

    writtenByParentSide.deleteFile();
    writtenHere.deleteFile();
}
} // namespace zq::test
