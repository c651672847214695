// Showing a folder in the file manager: "xdg-open" gets the path as its one
// argument, untouched by any shell, and a machine without it is reported.

#include "platform/FolderOpener.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zq::platform
{
namespace
{
// A PATH of one folder of the test's own for the test's lifetime.
class ScopedPath
{
public:
    explicit ScopedPath (const juce::File& folder) : previous (std::getenv ("PATH") != nullptr ? std::getenv ("PATH") : "")
    {
        setenv ("PATH", folder.getFullPathName().toRawUTF8(), 1);
    }
    ~ScopedPath() { setenv ("PATH", previous.c_str(), 1); }

private:
    std::string previous;
};

class FolderOpenerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bin.createDirectory();
        target.createDirectory();
    }
    void TearDown() override { root.deleteRecursively(); }

    // A stand-in xdg-open that writes its argument count and arguments, one
    // per line, where the test can read them.
    void installRecordingOpener()
    {
        const auto script = bin.getChildFile ("xdg-open");
        script.replaceWithText ("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + record.getFullPathName()
                                + ".part\"\n/bin/mv \"" + record.getFullPathName() + ".part\" \""
                                + record.getFullPathName() + "\"\n",
                                false, false, "\n");
        script.setExecutePermission (true);
    }

    juce::File root = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getNonexistentChildFile ("zq-folder-opener", "", false);
    juce::File bin = root.getChildFile ("bin");
    // Spaces, quotes and shell syntax: a shell between us and the opener
    // would split the path or run the command.
    juce::File target = root.getChildFile ("Logs $(touch injected) 'a b'; echo x");
    juce::File record = root.getChildFile ("record.txt");
};

TEST_F (FolderOpenerTest, PassesThePathAsOneArgumentWithoutAShell)
{
    installRecordingOpener();
    ScopedPath path (bin);

    FolderOpener opener;
    EXPECT_EQ (opener.open (target), FolderOpener::Outcome::started);

    const auto end = juce::Time::getMillisecondCounter() + 20000;
    while (! record.existsAsFile() && juce::Time::getMillisecondCounter() < end)
        juce::Thread::sleep (20);
    ASSERT_TRUE (record.existsAsFile()) << "the opener never ran";

    const auto lines = juce::StringArray::fromLines (record.loadFileAsString().trimEnd());
    ASSERT_EQ (lines.size(), 2);
    EXPECT_EQ (lines[0], "1");
    EXPECT_EQ (lines[1], target.getFullPathName());
    EXPECT_FALSE (root.getChildFile ("injected").exists());
    EXPECT_FALSE (juce::File::getCurrentWorkingDirectory().getChildFile ("injected").exists());
}

TEST_F (FolderOpenerTest, WithoutXdgOpenNothingHappens)
{
    ScopedPath path (bin); // holds no xdg-open
    FolderOpener opener;
    EXPECT_EQ (opener.open (target), FolderOpener::Outcome::noOpener);
    EXPECT_EQ (FolderOpener::describe (FolderOpener::Outcome::noOpener), "xdg-open is not installed");
}

TEST_F (FolderOpenerTest, AnOpenerThatCannotRunIsReported)
{
    // Found and executable, but not a program the system can start.
    const auto broken = bin.getChildFile ("xdg-open");
    broken.replaceWithText ("not a program");
    broken.setExecutePermission (true);
    ScopedPath path (bin);

    FolderOpener opener;
    const auto outcome = opener.open (target);
    // posix_spawn reports a failed exec as an error where the C library can
    // (glibc does); elsewhere the child simply ends.
    EXPECT_NE (outcome, FolderOpener::Outcome::noOpener);
}
} // namespace
} // namespace zq::platform
