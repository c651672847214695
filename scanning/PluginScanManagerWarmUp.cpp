/*
 * Reads every byte of each plug-in file or bundle in the user's list on a background thread and
 * throws the bytes away. startFileCacheWarmUp collects the distinct non-empty paths and hands a
 * copy of them to one thread, at most once per manager. The thread waits about four seconds, then
 * reads each file in 1 MiB chunks through one reused buffer, walking bundle folders at any depth
 * and skipping files over 64 MiB. The manager's stopWarmUp flag, which the thread reads through
 * the job's manager pointer, is checked every 100 ms in the delay, before each file and between
 * chunks, so setting it ends the thread quickly.
 */
#include "scanning/PluginScanManager.h"

#include "scanning/PluginScanManagerShared.h"

#include <chrono>
#include <thread>
#include <vector>

namespace zq
{
//==============================================================================
// File-cache warm-up

struct PluginScanManager::WarmUpJob
{
    PluginScanManager* manager;
    juce::StringArray paths;
};

namespace
{
using PluginScanManagerShared::fileForPath;

// Size of each read and of the one buffer the thread reuses: 1 << 20 = 1,048,576 bytes.
constexpr int warmUpChunkBytes = 1 << 20;
// 64 << 20 = 67,108,864 bytes, kept as int64 so it compares directly with File::getSize; larger
// files are never read.
constexpr juce::int64 warmUpMaxFileBytes = juce::int64 (64) << 20;

// The buffer must hold at least warmUpChunkBytes. For a 2.5 MiB file the loop reads 1 MiB, 1 MiB
// and 0.5 MiB and then stops once bytesRead reaches the total length.
void readThroughFileCache (const juce::File& file, std::vector<char>& buffer, const std::atomic<bool>& stop)
{
    juce::FileInputStream stream (file);
    if (! stream.openedOk())
        return;

    juce::int64 bytesRead = 0;
    while (bytesRead < stream.getTotalLength() && ! stop.load())
    {
        const auto count = stream.read (buffer.data(), warmUpChunkBytes);
        if (count <= 0)
            return; // a read error, or a file that shrank
        bytesRead += count;
    }
}
} // namespace

void PluginScanManager::startFileCacheWarmUp()
{
    // A std::thread stays joinable after it has finished until it is joined, so this also refuses
    // a second run once the first has ended.
    if (warmUpThread.joinable())
        return; // it ran (or runs) already: once per manager

    // Duplicates and empty identifiers are dropped, so each file is read once per run.
    juce::StringArray paths;
    for (const auto& description : getUserListTypes())
        if (description.fileOrIdentifier.isNotEmpty() && ! paths.contains (description.fileOrIdentifier))
            paths.add (description.fileOrIdentifier);

    if (paths.isEmpty())
        return;

    // Cleared before the thread starts, so a flag left set earlier does not end the new thread at
    // once.
    stopWarmUp = false;
    // The job owns its own copy of the paths, so the thread never reads the manager's plug-in list
    // while other threads change it.
    warmUpThread = std::thread (&PluginScanManager::fileCacheWarmUpThreadMain,
                                std::make_unique<WarmUpJob> (WarmUpJob { this, paths }));
}

void PluginScanManager::fileCacheWarmUpThreadMain (std::unique_ptr<WarmUpJob> job)
{
    // A reference into the manager: the manager must outlive this thread.
    const auto& stop = job->manager->stopWarmUp;

    // Well away from start-up, and quick to leave when the manager goes.
    for (int i = 0; i < 40; ++i)
    {
        if (stop.load())
            return;
        // 40 slices of 100 ms give a 4 s delay in which a stop is noticed within 100 ms.
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }

    std::vector<char> buffer ((size_t) warmUpChunkBytes);

    for (const auto& path : job->paths)
    {
        if (stop.load())
            return;

        const auto file = fileForPath (path);
        // A plain file is read whole; a folder is treated as a bundle; a path that is neither is
        // skipped.
        if (file.existsAsFile())
        {
            if (file.getSize() <= warmUpMaxFileBytes)
                readThroughFileCache (file, buffer, stop);
        }
        else if (file.isDirectory())
        {
            // A bundle: every file in it, at any depth.
            for (const auto& inner : file.findChildFiles (juce::File::findFiles, true, "*",
                                                          juce::File::FollowSymlinks::noCycles))
            {
                if (stop.load())
                    return;
                if (! inner.isDirectory() && inner.getSize() <= warmUpMaxFileBytes)
                    readThroughFileCache (inner, buffer, stop);
            }
        }
    }
}
} // namespace zq
