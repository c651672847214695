#include "scanning/FileCacheWarmUp.h"

#include "scanning/PluginScanManager.h"
#include "platform/RegularFileReader.h"

#include <chrono>
#include <vector>

namespace zq
{
namespace
{
constexpr int chunkBytes = 1 << 20;
constexpr juce::int64 maxFileBytes = juce::int64 (64) << 20; // larger files are left to the disk

// Only a regular file is opened: a named pipe in a bundle or in the
// catalogue's place would hold the thread in open() until a writer came, and
// the program's quit waits for this thread.
void readThroughFileCache (const juce::File& file, std::vector<char>& buffer, const std::atomic<bool>& stop)
{
    platform::RegularFileReader::readInChunks (file, maxFileBytes, buffer.data(), buffer.size(),
                                               [&stop] (const char*, size_t) { return ! stop.load(); });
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
                readThroughFileCache (inner, buffer, stop);
            }
        }
    }
}
} // namespace zq
