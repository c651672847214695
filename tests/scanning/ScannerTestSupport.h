#pragma once

// Shared by the scanner tests: the real program as the scanner child, a
// private folder of plug-in bundles, and a look at this process's children.

#include "harness/TestHome.h"
#include "harness/TestPlugins.h"
#include "scanning/PluginScannerCoordinator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include <unistd.h>

namespace zq::test
{
// The pids of every process whose parent is this process, zombies included.
inline std::set<int> childProcessesOfThisProcess()
{
    std::set<int> children;
    const auto self = (int) getpid();
    for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
    {
        const auto pid = entry.getFileName().getIntValue();
        if (pid <= 0 || entry.getFileName() != juce::String (pid))
            continue;
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        const auto stat = entry.getChildFile ("stat").loadFileAsString();
        const auto afterName = stat.fromLastOccurrenceOf (")", false, false).trim();
        const auto fields = juce::StringArray::fromTokens (afterName, " ", "");
        if (fields.size() > 1 && fields[1].getIntValue() == self)
            children.insert (pid);
    }
    return children;
}

// True while the process exists and has not ended (a zombie has ended).
inline bool processIsAlive (int pid)
{
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    if (stat.isEmpty())
        return false;
    const auto state = stat.fromLastOccurrenceOf (")", false, false).trim().substring (0, 1);
    return state != "Z" && state != "X";
}

// Waits up to timeoutMs for a condition; no time is asserted.
template <typename Condition>
bool eventually (Condition condition, int timeoutMs = 20000)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        juce::Thread::sleep (20);
    }
    return true;
}

// A private folder of plug-in bundles: links to the kit's bundles, copies of
// the faulty bundle with a fault of their own, and folders that hold nothing.
class BundleFolder
{
public:
    BundleFolder()
        : folder (juce::File (juce::String (TestHome::path())).getChildFile ("bundles")
                      .getNonexistentChildFile ("set", {}, false))
    {
        folder.createDirectory();
    }

    ~BundleFolder() { folder.deleteRecursively(); }

    const juce::File& getFolder() const { return folder; }

    // A link to a kit bundle, in a subfolder of its own (a bundle's module is
    // found by the bundle's name, so the name stays).
    juce::String linkTo (const juce::String& productName, const juce::String& subfolder)
    {
        const auto link = place (subfolder, productName);
        EXPECT_TRUE (testPluginBundle (productName).createSymbolicLink (link, true));
        return link.getFullPathName();
    }

    // A copy of the faulty bundle, in a subfolder of its own, that fails as
    // `fault` says ("construct:null").
    juce::String faultyCopy (const juce::String& subfolder, const juce::String& fault)
    {
        const auto copy = place (subfolder, "ZQ Test Faulty");
        EXPECT_TRUE (testPluginBundle ("ZQ Test Faulty").copyDirectoryTo (copy));
        EXPECT_TRUE (copy.getChildFile ("Contents/x86_64-linux/zq-test-fault.txt").replaceWithText (fault));
        return copy.getFullPathName();
    }

    // A bundle-shaped folder with no plug-in in it.
    juce::String emptyBundle (const juce::String& fileName)
    {
        const auto empty = folder.getChildFile (fileName);
        EXPECT_TRUE (empty.getChildFile ("Contents/x86_64-linux").createDirectory().wasOk());
        return empty.getFullPathName();
    }

private:
    juce::File place (const juce::String& subfolder, const juce::String& productName)
    {
        const auto parent = folder.getChildFile (subfolder);
        EXPECT_TRUE (parent.createDirectory().wasOk());
        return parent.getChildFile (productName + ".vst3");
    }

    juce::File folder;
};

// Every scanner test runs the real program as its child and starts without a
// fault in the environment the children inherit.
class ScannerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv ("ZQ_TEST_FAULT", "", 1);
        unsetenv ("ZQ_TEST_FAULT_FILE");
        PluginScannerCoordinator::setScannerExecutable (programFile());
    }

    void TearDown() override
    {
        setenv ("ZQ_TEST_FAULT", "", 1);
        PluginScannerCoordinator::setScannerExecutable (programFile());
    }

    juce::ScopedJuceInitialiser_GUI gui;
};
} // namespace zq::test
