// The desktop and application-data folders follow the user's XDG folders.

#include "platform/KnownFolders.h"

#include <gtest/gtest.h>

namespace zq::test
{
namespace
{
// Writes ~/.config/user-dirs.dirs for one test and removes it afterwards.
class UserDirs : public ::testing::Test
{
protected:
    // Deleting the file after every test keeps one test's folders out of the next, so the defaults
    // test sees no user-dirs.dirs at all.
    void TearDown() override { userDirsFile().deleteFile(); }

    static juce::File userDirsFile() { return juce::File ("~/.config/user-dirs.dirs"); }

    static void write (const juce::String& lines)
    {
        userDirsFile().getParentDirectory().createDirectory();
        // A failed ASSERT here returns only from write, not from the test that called it.
        ASSERT_TRUE (userDirsFile().replaceWithText (lines));
    }
};

TEST_F (UserDirs, DefaultsAreTheDesktopAndTheConfigurationFolderInHome)
{
    const juce::File home ("~");
    EXPECT_EQ (KnownFolders::desktop(), home.getChildFile ("Desktop"));
    EXPECT_EQ (KnownFolders::applicationData(), home.getChildFile (".config/Zantoq/ZQCorvane"));
}

TEST_F (UserDirs, TheUsersOwnFoldersAreFollowed)
{
    const juce::File home ("~");
    const auto desk = home.getChildFile ("Schreibtisch");
    const auto config = home.getChildFile ("cfg");
    ASSERT_TRUE (desk.createDirectory());
    ASSERT_TRUE (config.createDirectory());
    // The values hold a literal $HOME, so the expectations below hold only if KnownFolders expands
    // it to the home folder; XDG_CONFIG_HOME is read from this same file.
    write ("# written by xdg-user-dirs-update\n"
           "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
           "XDG_CONFIG_HOME=\"$HOME/cfg\"\n");

    EXPECT_EQ (KnownFolders::desktop(), desk);
    EXPECT_EQ (KnownFolders::applicationData(), config.getChildFile ("Zantoq/ZQCorvane"));
    // applicationData only names the folder; the test checks that nothing is created on disk.
    EXPECT_FALSE (KnownFolders::applicationData().exists()) << "asking creates nothing";
}
} // namespace
} // namespace zq::test
