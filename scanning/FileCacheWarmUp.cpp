#include "scanning/FileCacheWarmUp.h"

#include "scanning/PluginScanManager.h"

#include <chrono>
#include <vector>

namespace zq
{
namespace
{
constexpr int chunkBytes = 1 << 20;
constexpr juce::int64 maxFileBytes = juce::int64 (64) << 20; // larger files are left to the disk

void readThroughFileCache (const juce::File& file, std::vector<char>& buffer, const std::atomic<bool>& stop)
{
    juce::FileInputStream stream (file);
    if (! stream.openedOk())
        return;

    juce::int64 bytesRead = 0;
    while (bytesRead < stream.getTotalLength() && ! stop.load())
    {
        const auto count = stream.read (buffer.data(), chunkBytes);
        if (count <= 0)
            return; // a read error, or a file that shrank
        bytesRead += count;
    }
}
} // namespace

void FileCacheWarmUp::stop()
{
    stopRequested = true;
    if (thread.joinable())
        thread.join();
}

void FileCacheWarmUp::start (const juce::StringArray& paths)
{
    if (thread.joinable() || paths.isEmpty())
        return; // it ran (or runs) already, or has nothing to read

    stopRequested = false;
    thread = std::thread (&FileCacheWarmUp::run, paths, std::cref (stopRequested));
}

void FileCacheWarmUp::run (juce::StringArray paths, const std::atomic<bool>& stop)
{
    // Well away from start-up, and quick to leave when its owner goes.
    for (int i = 0; i < 40; ++i)
    {
        if (stop.load())
            return;
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }

    std::vector<char> buffer ((size_t) chunkBytes);

    for (const auto& path : paths)
    {
        if (stop.load())
            return;

        const auto file = PluginScanManager::fileForPath (path);
        if (file.existsAsFile())
        {
            if (file.getSize() <= maxFileBytes)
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
                if (! inner.isDirectory() && inner.getSize() <= maxFileBytes)
                    readThroughFileCache (inner, buffer, stop);
            }
        }
    }
}
} // namespace zq
