#pragma once

#include <mutex>
#include <string>

namespace zq::test
{
// A lock shared by the test processes of this machine: a file lock, so it
// is released when its process ends, however it ends. Within one process it
// is counted, and everything that takes it there shares it. Its holder
// writes who it is into the file, so that a process that waits too long can
// say whom it waited for.
class MachineLock
{
public:
    explicit MachineLock (std::string path);
    ~MachineLock();

    // Takes the lock, waiting at most waitSeconds for another process to
    // let it go; past that it throws std::runtime_error, saying how long it
    // waited and who holds the lock.
    void acquire (double waitSeconds);
    void release();

private:
    std::string describeHolder() const;

    const std::string path;
    std::mutex mutex;
    int users = 0;
    int fd = -1;

    MachineLock (const MachineLock&) = delete;
    MachineLock& operator= (const MachineLock&) = delete;
};
} // namespace zq::test
