// The runs as a user without root reach a clone that sits under a folder
// that user cannot enter (root's home, mode 700): the tree script gives that
// user the tree at its own path and nothing else of the closed folder, or,
// where root may make no mount namespace, ends at once naming the folder.

#include "harness/ChildProcess.h"

#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace zq::test
{
namespace
{
const std::string treeScript =
    juce::File (ZQ_LAYER_CHECK_SCRIPT).getSiblingFile ("tree-for-user.sh").getFullPathName().toStdString();

// A folder only root may enter, holding a tree others may read and a file
// beside it.
struct ClosedFolder
{
    ClosedFolder()
    {
        char pattern[] = "/tmp/zq-closed-XXXXXX";
        if (mkdtemp (pattern) == nullptr)
            return;
        folder = juce::File (pattern);
        tree = folder.getChildFile ("clone");
        ready = chmod (pattern, 0700) == 0 && tree.getChildFile ("sources").createDirectory()
                && tree.getChildFile ("sources/main.txt").replaceWithText ("the tree's own text")
                && folder.getChildFile ("beside.txt").replaceWithText ("root's alone")
                && chmod (tree.getFullPathName().toRawUTF8(), 0755) == 0;
    }
    ~ClosedFolder() { folder.deleteRecursively(); }

    // The script's run of command as nobody, with what it says on either stream.
    ChildResult runAsNobody (const std::string& command, const std::vector<std::string>& launcher = {}) const
    {
        std::vector<std::string> args = launcher;
        for (const std::string& arg : { std::string ("sh"), std::string ("-c"), std::string ("\"$0\" \"$@\" 2>&1"),
                                        treeScript, std::string ("65534"), std::string ("65534"),
                                        tree.getFullPathName().toStdString(), std::string ("--"),
                                        std::string ("setpriv"), std::string ("--reuid=65534"),
                                        std::string ("--regid=65534"), std::string ("--clear-groups"),
                                        std::string ("--inh-caps=-all"), std::string ("sh"), std::string ("-c"),
                                        command })
            args.push_back (arg);
        return runTool (args, {}, 60.0);
    }

    juce::File folder;
    juce::File tree;
    bool ready = false;
};

TEST (TreeForUser, AUserWithoutRootReadsTheTreeUnderAClosedFolderAndNothingElseOfIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a tree to another user needs root";
    ClosedFolder closed;
    ASSERT_TRUE (closed.ready);
    const auto tree = closed.tree.getFullPathName().toStdString();
    const auto folder = closed.folder.getFullPathName().toStdString();

    const auto run = closed.runAsNobody ("id -u; cat '" + tree + "/sources/main.txt'; ls -a '" + folder
                                         + "'; cat '" + folder + "/beside.txt' || echo 'beside: none'");
    EXPECT_TRUE (run.succeeded()) << run.describe() << "\n" << run.output;
    EXPECT_NE (run.output.find ("65534\nthe tree's own text"), std::string::npos) << run.output;
    EXPECT_NE (run.output.find ("beside: none"), std::string::npos) << run.output;
    EXPECT_EQ (run.output.find ("root's alone"), std::string::npos) << run.output;
    EXPECT_EQ (run.output.find ("beside.txt\n"), std::string::npos) << run.output;
    // Nothing of the namespace stays behind on the machine.
    EXPECT_TRUE (closed.folder.getChildFile ("beside.txt").existsAsFile());
}

TEST (TreeForUser, WithoutAMountNamespaceTheRunEndsAtOnceNamingTheClosedFolderAndTheWaysOut)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a tree to another user needs root";
    ClosedFolder closed;
    ASSERT_TRUE (closed.ready);

    // Root without CAP_SYS_ADMIN, as in a container.
    const auto run = closed.runAsNobody ("echo 'the command ran'", { "setpriv", "--bounding-set=-sys_admin" });
    EXPECT_TRUE (run.exited && run.exitCode == 3) << run.describe() << "\n" << run.output;
    EXPECT_EQ (run.output.find ("the command ran"), std::string::npos) << run.output;
    EXPECT_NE (run.output.find ("cannot enter " + closed.folder.getFullPathName().toStdString() + " (mode 700)"),
               std::string::npos) << run.output;
    EXPECT_NE (run.output.find ("ways out: clone under a folder every user may enter"), std::string::npos)
        << run.output;
}
} // namespace
} // namespace zq::test
