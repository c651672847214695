#pragma once

// Shared pieces of the device-loss tests: a millisecond counter the test
// moves by hand, and what the process holds (threads by name, threads and
// open files in all), to see that recovery leaves nothing behind.

#include "platform/MillisecondClock.h"
#include "UnpinnedThreads.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <fstream>
#include <string>

namespace zq::test
{
class FakeMillisecondClock final : public platform::MillisecondClock
{
public:
    juce::uint32 now() const noexcept override { return value.load(); }
    void advance (juce::uint32 ms) noexcept { value += ms; }

    std::atomic<juce::uint32> value { 1000 };
};

// Threads of this process whose name begins with prefix (the system keeps
// the first 15 characters of a thread's name). The /proc files report a size
// of 0, so they are read as streams.
inline int countThreadsNamed (const juce::String& prefix)
{
    const auto wanted = prefix.substring (0, 15).toStdString();
    int count = 0;
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/self/task"), false, "*",
                                                            juce::File::findDirectories))
    {
        std::ifstream comm (entry.getFile().getChildFile ("comm").getFullPathName().toStdString());
        std::string name;
        std::getline (comm, name);
        if (name.rfind (wanted, 0) == 0)
            ++count;
    }
    return count;
}

inline int countEntries (const char* folder)
{
    return juce::File (folder).getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles);
}

inline int threadCount() { return countEntries ("/proc/self/task"); }
inline int openFileCount() { return countEntries ("/proc/self/fd"); }
} // namespace zq::test
