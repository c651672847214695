#pragma once

// A named pipe for tests of readers that must never open one: whoever opens
// it for reading blocks until a writer comes. The releaser plays that writer
// after a generous time-out, so a reader that does block is let go (and the
// test fails) instead of hanging the whole run.

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zq::test
{
class NamedPipe
{
public:
    explicit NamedPipe (const juce::File& location) : file (location)
    {
        file.deleteFile();
        created = ::mkfifo (file.getFullPathName().toRawUTF8(), 0600) == 0;
    }

    ~NamedPipe() { ::unlink (file.getFullPathName().toRawUTF8()); }

    const juce::File file;
    bool created = false;
};

class PipeReleaser
{
public:
    PipeReleaser (const NamedPipe& pipe, std::chrono::seconds timeout)
        : thread ([this, path = pipe.file.getFullPathName(), timeout]
          {
              std::unique_lock<std::mutex> lock (mutex);
              if (condition.wait_for (lock, timeout, [this] { return finished; }))
                  return;
              hadToRelease = true;
              // A stuck reader gets an end of file, as often as it opens the
              // pipe again, until the read under test has returned. Opened
              // without waiting: only a waiting reader lets it open.
              while (! condition.wait_for (lock, std::chrono::milliseconds (20), [this] { return finished; }))
              {
                  const int fd = ::open (path.toRawUTF8(), O_WRONLY | O_NONBLOCK);
                  if (fd >= 0)
                      ::close (fd);
              }
          })
    {
    }

    // The reader under test returned: no release needed any more.
    void finish()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            finished = true;
        }
        condition.notify_all();
        if (thread.joinable())
            thread.join();
    }

    ~PipeReleaser() { finish(); }

    std::atomic<bool> hadToRelease { false };

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool finished = false;
    std::thread thread;
};
} // namespace zq::test
