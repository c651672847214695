#pragma once

// A folder that refuses every change (no file created, renamed or removed in
// it), as after a read-only remount or in a folder without write rights, for
// a child process of a test: what a program meets when its settings cannot be
// moved aside.
// - For root, whom missing write rights do not stop: a read-only bind mount
//   of the folder in a mount namespace of the child's own, made in the child
//   (which must be single-threaded: just forked, or a fresh death-test run)
//   or, for a program the test starts, by running it through unshare(1) and
//   mount(8). It ends with the child: a test killed at any moment leaves
//   nothing behind.
// - For any other user: the folder's write rights, taken away here in the
//   test process and given back at destruction.

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace zq::test
{
class ReadOnlyFolder
{
public:
    explicit ReadOnlyFolder (const juce::File& folder);
    ~ReadOnlyFolder();

    // In the child: makes the folder read-only for it (root), or finds it
    // so already. Empty on success, else why not.
    juce::String enterInChild() const;

    // The command line that runs program with the folder read-only for it.
    std::vector<std::string> commandFor (const std::vector<std::string>& program) const;

    // How the folder is made read-only, for the test's output.
    juce::String means() const;

private:
    juce::File folder;
    bool asRoot = false;
    unsigned int previousMode = 0;

    ReadOnlyFolder (const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator= (const ReadOnlyFolder&) = delete;
};
} // namespace zq::test
