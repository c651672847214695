#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace zq::test
{
// A lock shared by the test processes of this machine: a file lock, so it
// is released when its process ends, however it ends. Within one process it
// is counted, and everything that takes it there shares it. Its holder
// writes who it is into the file, so that a process that waits too long can
// say whom it waited for. Every hold is bounded: a process that still holds
// the lock when its bound passes (a test that hangs) says so and is ended,
// which frees the lock for the tests queued behind it.
class MachineLock
{
public:
    explicit MachineLock (std::string path);
    ~MachineLock();

    // Takes the lock, waiting at most waitSeconds for another process to
    // let it go; past that it throws std::runtime_error, saying how long it
    // waited and who holds the lock. This process may then hold it for
    // holdSeconds from now (a nested acquire shares the first one's bound):
    // when it still holds it then, it writes who it is and how long it held
    // the lock to its standard error and ends by SIGABRT.
    void acquire (double waitSeconds, double holdSeconds);
    void release();

private:
    std::string describeHolder() const;
    void watchHold (double holdSeconds, const std::string& holder);
    void stopWatchingHold();

    const std::string path;
    std::mutex mutex;
    int users = 0;
    int fd = -1;

    std::thread holdWatch;
    std::mutex holdMutex;
    std::condition_variable holdEnded;
    bool holding = false;

    MachineLock (const MachineLock&) = delete;
    MachineLock& operator= (const MachineLock&) = delete;
};
} // namespace zq::test
