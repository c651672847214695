#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <thread>

namespace zq
{
// Reads a list of plug-in files once, on a thread of its own, a few seconds
// after it is started, so that they are in the file cache before the user
// loads them. It is apart from the catalogue because it needs nothing of it
// but the list, and has a thread and a shutdown of its own.
class FileCacheWarmUp
{
public:
    FileCacheWarmUp() = default;

    ~FileCacheWarmUp() { stop(); }

    // Starts the thread for these files and bundle folders, 4 s from now.
    // Runs at most once; an empty list starts nothing (and uses up nothing).
    void start (const juce::StringArray& paths);

    // Stops the reading (at once during the pause) and waits for the thread.
    void stop();

private:
    static void run (juce::StringArray paths, const std::atomic<bool>& stop);

    std::thread thread;
    std::atomic<bool> stopRequested { false };

    JUCE_DECLARE_NON_COPYABLE (FileCacheWarmUp)
};
} // namespace zq
