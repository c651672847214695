// The file-cache warm-up: the files of My list read once, on a thread of its
// own, after a pause, and never a file that is not on My list or too large.

#include "CatalogueFixture.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <thread>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zq::test
{
namespace
{
// Counts, per file, how often a file was opened for reading and closed again
// in the watched folders (folders themselves are left out).
class FileReadWatcher
{
public:
    FileReadWatcher() : fd (inotify_init1 (IN_NONBLOCK)) {}
    ~FileReadWatcher() { close (fd); }

    bool watch (const juce::File& folder)
    {
        const auto wd = inotify_add_watch (fd, folder.getFullPathName().toRawUTF8(), IN_CLOSE_NOWRITE);
        if (wd < 0)
            return false;
        folders[wd] = folder;
        return true;
    }

    int readsOf (const juce::File& file)
    {
        collect();
        return reads[file.getFullPathName()];
    }

    int totalReads()
    {
        collect();
        int total = 0;
        for (const auto& entry : reads)
            total += entry.second;
        return total;
    }

private:
    void collect()
    {
        alignas (inotify_event) char buffer[8192];
        for (;;)
        {
            const auto bytes = read (fd, buffer, sizeof (buffer));
            if (bytes <= 0)
                return;
            for (ssize_t offset = 0; offset < bytes;)
            {
                const auto* event = reinterpret_cast<const inotify_event*> (buffer + offset);
                if (event->len > 0 && (event->mask & IN_ISDIR) == 0)
                    ++reads[folders[event->wd].getChildFile (juce::String::fromUTF8 (event->name)).getFullPathName()];
                offset += (ssize_t) (sizeof (inotify_event) + event->len);
            }
        }
    }

    int fd;
    std::map<int, juce::File> folders;
    std::map<juce::String, int> reads;
};

int threadCountOfThisProcess()
{
    return juce::File ("/proc/self/task").getNumberOfChildFiles (juce::File::findDirectories);
}

bool makeFileOfSize (const juce::File& file, juce::int64 size)
{
    if (! file.getParentDirectory().createDirectory().wasOk() || ! file.create().wasOk())
        return false;
    // Sparse: a large file costs no disk space.
    return truncate (file.getFullPathName().toRawUTF8(), (off_t) size) == 0;
}

class FileCacheWarmUp : public CatalogueTest
{
protected:
    juce::File root = juce::File (TestHome::path()).getChildFile ("warm-up");

    juce::File single = root.getChildFile ("Single.vst3");
    juce::File bundle = root.getChildFile ("Bundle.vst3");
    juce::File module = bundle.getChildFile ("Contents/x86_64-linux/Bundle.so");
    juce::File resource = bundle.getChildFile ("Contents/Resources/info.txt");
    juce::File largest = bundle.getChildFile ("Contents/Resources/exact-limit.bin");
    juce::File tooLarge = bundle.getChildFile ("Contents/Resources/over-limit.bin");
    juce::File shell = root.getChildFile ("Shell.vst3");
    juce::File notOnMyList = root.getChildFile ("Catalogue.vst3");

    static constexpr juce::int64 limit = juce::int64 (64) << 20;

    void SetUp() override
    {
        ASSERT_TRUE (makeFileOfSize (single, (3 << 20) + 1)); // more than one chunk
        ASSERT_TRUE (makeFileOfSize (module, 4096));
        ASSERT_TRUE (makeFileOfSize (resource, 10));
        ASSERT_TRUE (makeFileOfSize (largest, limit));
        ASSERT_TRUE (makeFileOfSize (tooLarge, limit + 1));
        ASSERT_TRUE (makeFileOfSize (shell, 100));
        ASSERT_TRUE (makeFileOfSize (notOnMyList, 100));
    }

    // My list: the single file, the bundle, two plug-ins of one shell file
    // and a description whose file is gone; one more plug-in in the
    // catalogue only.
    void fillCatalogue (PluginScanManager& manager)
    {
        auto& known = manager.getKnownPluginList();
        known.addType (makeDescription ("Single", single.getFullPathName(), 1));
        known.addType (makeDescription ("Bundle", bundle.getFullPathName(), 2));
        known.addType (makeDescription ("Shell A", shell.getFullPathName(), 3));
        known.addType (makeDescription ("Shell B", shell.getFullPathName(), 4));
        known.addType (makeDescription ("Gone", root.getChildFile ("Gone.vst3").getFullPathName(), 5));
        const auto excluded = makeDescription ("Excluded", notOnMyList.getFullPathName(), 6);
        known.addType (excluded);
        manager.setExcluded (excluded, true);
    }

    // Waits (no time asserted) until each of the files was read.
    static bool waitUntilRead (FileReadWatcher& watcher, std::initializer_list<juce::File> files)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + 60000;
        for (;;)
        {
            bool all = true;
            for (const auto& file : files)
                all = all && watcher.readsOf (file) > 0;
            if (all)
                return true;
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;
            juce::Thread::sleep (20);
        }
    }

    bool watchAll (FileReadWatcher& watcher)
    {
        return watcher.watch (root) && watcher.watch (module.getParentDirectory())
               && watcher.watch (resource.getParentDirectory());
    }
};

TEST_F (FileCacheWarmUp, ReadsEveryFileOfMyListOnceAndNothingElse)
{
    FileReadWatcher watcher;
    ASSERT_TRUE (watchAll (watcher));

    auto settings = openSettings();
    auto manager = std::make_unique<PluginScanManager> (formats, settings.get());
    fillCatalogue (*manager);

    manager->startFileCacheWarmUp();
    const auto expected = { single, module, resource, largest, shell };
    ASSERT_TRUE (waitUntilRead (watcher, expected));

    // Once the thread has ended, asking again starts nothing: after more
    // than the pause, no file was read a second time.
    manager->startFileCacheWarmUp();
    juce::Thread::sleep (5000);
    manager.reset();

    for (const auto& file : expected)
        EXPECT_EQ (watcher.readsOf (file), 1) << file.getFullPathName();
    EXPECT_EQ (watcher.readsOf (tooLarge), 0) << "a file above 64 MiB is skipped";
    EXPECT_EQ (watcher.readsOf (notOnMyList), 0) << "only My list is read";
    EXPECT_EQ (watcher.totalReads(), 5);
}

// Whoever opens a named pipe for reading waits for a writer, and the quit
// waits for the warm-up: a pipe where My list names a plug-in, or inside a
// bundle, is passed over, and the files after it are read.
TEST_F (FileCacheWarmUp, ANamedPipeIsNeverOpenedAndTheFilesAfterItAreRead)
{
    const auto pipeInPlace = root.getChildFile ("Pipe.vst3");
    const auto pipeInBundle = bundle.getChildFile ("Contents/Resources/pipe");
    for (const auto& pipe : { pipeInPlace, pipeInBundle })
        ASSERT_EQ (mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);

    FileReadWatcher watcher;
    ASSERT_TRUE (watchAll (watcher));
    auto settings = openSettings();
    auto manager = std::make_unique<PluginScanManager> (formats, settings.get());
    // My list, newest first: the pipe, the bundle, then the single file.
    auto& known = manager->getKnownPluginList();
    known.addType (makeDescription ("Single", single.getFullPathName(), 1));
    known.addType (makeDescription ("Bundle", bundle.getFullPathName(), 2));
    known.addType (makeDescription ("Pipe", pipeInPlace.getFullPathName(), 3));

    // Should the warm-up wait on a pipe, a writer that comes and goes lets it
    // on, so that a failing test still ends.
    std::atomic<bool> done { false };
    std::atomic<int> readersFound { 0 };
    std::thread releaser ([&]
    {
        while (! done.load())
        {
            for (const auto& pipe : { pipeInPlace, pipeInBundle })
            {
                // Without waiting: this opens only when a reader waits there.
                const int fd = ::open (pipe.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0)
                {
                    ++readersFound;
                    ::close (fd);
                }
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
    });

    manager->startFileCacheWarmUp();
    EXPECT_TRUE (waitUntilRead (watcher, { module, resource, single }));
    manager.reset();
    done = true;
    releaser.join();
    EXPECT_EQ (readersFound.load(), 0) << "the warm-up opened a named pipe";
}

TEST_F (FileCacheWarmUp, StoppingDuringThePauseReadsNothing)
{
    FileReadWatcher watcher;
    ASSERT_TRUE (watchAll (watcher));

    auto settings = openSettings();
    auto manager = std::make_unique<PluginScanManager> (formats, settings.get());
    fillCatalogue (*manager);
    manager->startFileCacheWarmUp();
    manager.reset(); // stops and joins the thread

    juce::Thread::sleep (200);
    EXPECT_EQ (watcher.totalReads(), 0);
}

TEST_F (FileCacheWarmUp, WithoutPathsOnMyListNoThreadIsMade)
{
    auto settings = openSettings();
    PluginScanManager manager (formats, settings.get());
    const auto excluded = makeDescription ("Excluded", notOnMyList.getFullPathName(), 1);
    manager.getKnownPluginList().addType (excluded);
    manager.setExcluded (excluded, true);
    manager.getKnownPluginList().addType (makeDescription ("No path", "", 2));

    const auto threadsBefore = threadCountOfThisProcess();
    manager.startFileCacheWarmUp();
    EXPECT_EQ (threadCountOfThisProcess(), threadsBefore);
}
} // namespace
} // namespace zq::test
